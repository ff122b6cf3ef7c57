"""Combine a few trained classifiers with opix_cpp and compare against its members.

Trains several different scikit-learn classifiers on the breast-cancer data set
that ships with scikit-learn (no download), gives each member a trust derived
from its Matthews correlation coefficient on a validation split, and prints, for
the test split, the accuracy and MCC of every member, of plain soft voting and
of the opix_cpp combiner, with the combiner's conflict counters. The same
members then go through the companion package opix: its scikit-learn estimator
OpixClassifier, and a picture of each member's penalty, effective weight and
uncertainty over the test split, saved as a PNG (docs/trust_dynamics.png by
default, the picture the README shows).

Run:  python3 examples/combine_classifiers.py [--seed N] [--plot PATH]
"""

import argparse
from pathlib import Path

import numpy as np
from sklearn.datasets import load_breast_cancer
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score, matthews_corrcoef
from sklearn.model_selection import train_test_split
from sklearn.naive_bayes import GaussianNB
from sklearn.neighbors import KNeighborsClassifier
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier

import opix
import opix_cpp
from opix.plot import plot_trust_dynamics

DEFAULT_PICTURE = Path(__file__).resolve().parent.parent / "docs" / "trust_dynamics.png"


def members(seed):
    return {
        "logistic": make_pipeline(StandardScaler(), LogisticRegression(max_iter=1000)),
        "tree": DecisionTreeClassifier(max_depth=3, random_state=seed),
        "bayes": GaussianNB(),
        "knn": make_pipeline(StandardScaler(), KNeighborsClassifier(n_neighbors=15)),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--plot", default=str(DEFAULT_PICTURE),
                        help="where to save the picture of the trust dynamics (PNG); an empty string skips it")
    args = parser.parse_args()

    X, y = load_breast_cancer(return_X_y=True)
    X_train, X_rest, y_train, y_rest = train_test_split(X, y, test_size=0.5, random_state=args.seed, stratify=y)
    X_val, X_test, y_val, y_test = train_test_split(X_rest, y_rest, test_size=0.5, random_state=args.seed,
                                                    stratify=y_rest)

    combiner = opix_cpp.OPIX_cpp()
    registered = []
    rows = []
    fitted = members(args.seed)
    for name, estimator in fitted.items():
        estimator.fit(X_train, y_train)
        mcc_val = matthews_corrcoef(y_val, estimator.predict(X_val))
        model = opix_cpp.BSL_SM_cpp()
        model.name = name
        # A member no better than chance (MCC <= 0) gets no belief, only disbelief.
        model.trust_from_mcc(min(max(mcc_val, 0.0), 1.0))
        model.prediction_cache = np.ascontiguousarray(estimator.predict_proba(X_test)[:, 1], dtype=np.float32)
        combiner.add_model(model)
        registered.append(model)
        labels = (model.prediction_cache >= 0.5).astype(np.uint8)
        rows.append((name, accuracy_score(y_test, labels), matthews_corrcoef(y_test, labels), model.trust.b))

    soft = np.mean([m.prediction_cache for m in registered], axis=0)
    soft_labels = (soft >= 0.5).astype(np.uint8)

    combiner.compare_to_true_labels = True
    combiner.true_labels = y_test.astype(bool)
    labels = np.empty(len(y_test), dtype=np.uint8)
    combiner.predict(labels)

    print(f"breast-cancer data: {len(y_train)} train, {len(y_val)} validation, {len(y_test)} test samples")
    print(combiner)
    print()
    print(f"{'':<14}{'accuracy':>10}{'MCC':>10}{'trust b':>10}")
    for name, accuracy, mcc, belief in rows:
        print(f"{name:<14}{accuracy:>10.4f}{mcc:>10.4f}{belief:>10.4f}")
    print(f"{'soft voting':<14}{accuracy_score(y_test, soft_labels):>10.4f}"
          f"{matthews_corrcoef(y_test, soft_labels):>10.4f}")
    print(f"{'opix_cpp':<14}{accuracy_score(y_test, labels):>10.4f}{matthews_corrcoef(y_test, labels):>10.4f}")

    # The companion's scikit-learn estimator over the same trained members: it
    # takes each member's MCC on the validation split itself.
    ensemble = opix.OpixClassifier(list(fitted.items())).fit(X_val, y_val)
    estimated = ensemble.predict(X_test)
    print(f"{'OpixClassifier':<14}{accuracy_score(y_test, estimated):>10.4f}"
          f"{matthews_corrcoef(y_test, estimated):>10.4f}")
    print()
    print("conflicts on the test split (class 1 / of them true positives, class 0 / of them true negatives):")
    for model in registered:
        print(f"  {model.name:<12}{model.pcumulative_conflict:>5} /{model.pconflict_TP:>4}"
              f"{model.ncumulative_conflict:>8} /{model.nconflict_TN:>4}")

    if args.plot:
        # The same batch in debugging mode, its printout kept off the terminal.
        traces = opix.trace([m.prediction_cache for m in registered], [m.trust for m in registered],
                            names=[m.name for m in registered])
        figure = plot_trust_dynamics(traces, title="Trust dynamics on the breast-cancer test split")
        Path(args.plot).parent.mkdir(parents=True, exist_ok=True)
        figure.savefig(args.plot, dpi=100)
        print()
        print(f"trust dynamics saved to {args.plot}")


if __name__ == "__main__":
    main()
