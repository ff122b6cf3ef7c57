"""Combine a few trained classifiers with opix_cpp, and see where that helps and where it does not.

Everything runs on data sets that ship with scikit-learn; nothing is downloaded.

Part 1, one split of the breast-cancer data: four scikit-learn classifiers
are trained on the training split; each gets a trust opinion from its Matthews
correlation coefficient (MCC) on the validation split; accuracy and MCC are
measured on the test split, for every member, plain soft voting and the
combiner, with the combiner's conflict counts.

Part 2, the same over many seeds (a new split each time): mean and standard
deviation of accuracy, MCC and log-loss. On such an i.i.d. split the combiner
does not always beat soft voting.

Part 3, the setting it is built for: a stream of samples (the digits data,
"is the digit 5 or more?") in flows of consecutive samples, where one member
goes bad for a contiguous stretch, its probabilities inverted (an attacked
model) or pinned at 0.99 (a broken one). The combiner is compared with soft
voting on that stretch and overall, and the trust dynamics of the stretch are
drawn: the bad member's penalty rises and falls again.

Run:  python3 examples/combine_classifiers.py --out DIR [--seeds N] [--seed S]

The pictures go to DIR (made if missing): trust_dynamics.png (part 1) and
trust_under_attack.png (part 3).
"""

from __future__ import annotations

import argparse
import warnings
from pathlib import Path

import numpy as np
from sklearn.datasets import load_breast_cancer, load_digits
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score, log_loss, matthews_corrcoef
from sklearn.model_selection import train_test_split
from sklearn.naive_bayes import GaussianNB
from sklearn.neighbors import KNeighborsClassifier
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.tree import DecisionTreeClassifier

import opix
from opix.plot import plot_trust_dynamics

SETTINGS = opix.Settings()  # the defaults: those of opix_cpp.OPIX_cpp()
FLOW_LENGTH = 50  # part 3: samples per flow


def members(seed: int, tree_depth: int = 3) -> dict[str, object]:
    return {
        "logistic": make_pipeline(StandardScaler(), LogisticRegression(max_iter=2000)),
        "tree": DecisionTreeClassifier(max_depth=tree_depth, random_state=seed),
        "bayes": GaussianNB(),
        "knn": make_pipeline(StandardScaler(), KNeighborsClassifier(n_neighbors=15)),
    }


def split(X, y, seed):
    """Half for training, a quarter each for validation (trust) and test (scores), stratified."""
    X_train, X_rest, y_train, y_rest = train_test_split(X, y, test_size=0.5, random_state=seed, stratify=y)
    X_val, X_test, y_val, y_test = train_test_split(X_rest, y_rest, test_size=0.5, random_state=seed, stratify=y_rest)
    return X_train, y_train, X_val, y_val, X_test, y_test


def fitted_members(X_train, y_train, X_val, y_val, seed, tree_depth=3):
    """The trained members and each one's MCC on the validation split (its class-1 probability >= 0.5 as vote)."""
    fitted = members(seed, tree_depth)
    mcc = {}
    for name, estimator in fitted.items():
        estimator.fit(X_train, y_train)
        mcc[name] = matthews_corrcoef(y_val, estimator.predict_proba(X_val)[:, 1] >= 0.5)
    return fitted, mcc


def scores(y, probability):
    """Accuracy, MCC and log-loss of class-1 probabilities, labels at 0.5."""
    probability = np.asarray(probability, dtype=np.float64)
    label = probability >= 0.5
    return accuracy_score(y, label), matthews_corrcoef(y, label), log_loss(y, probability, labels=[0, 1])


def trust_belief(mcc):
    """The belief b of the trust opinion that opix.combine makes from an MCC (negative counts as 0)."""
    import opix_cpp

    model = opix_cpp.BSL_SM_cpp()
    model.trust_from_mcc(max(float(mcc), 0.0), SETTINGS.prior_weight)
    return model.trust.b


# ---------------------------------------------------------------------------
def part1(seed, out):
    X, y = load_breast_cancer(return_X_y=True)
    X_train, y_train, X_val, y_val, X_test, y_test = split(X, y, seed)
    fitted, mcc = fitted_members(X_train, y_train, X_val, y_val, seed)
    names = list(fitted)
    probabilities = np.array([fitted[name].predict_proba(X_test)[:, 1] for name in names])
    combined, counters = opix.combine(probabilities, [mcc[n] for n in names], names=names, true_labels=y_test,
                                      return_counters=True, settings=SETTINGS)

    print(f"Part 1 - one split of the breast-cancer data (seed {seed}): "
          f"{len(y_train)} training, {len(y_val)} validation, {len(y_test)} test samples")
    print(f"  combiner settings: {SETTINGS}")
    print("  trust b   the belief of the member's trust opinion, made from its MCC on the validation split")
    print("  accuracy, MCC   on the test split (label 1 where the class-1 probability is at least 0.5)")
    print("  conflicts 1 / 0   test samples on which the combiner found the member in conflict with the others")
    print("                    while it voted class 1 / class 0; 'right' counts those where that vote was the true "
          "label")
    print()
    header = (f"  {'':<14}{'trust b':>8}{'accuracy':>10}{'MCC':>8}   "
              f"{'conflicts 1 (right)':>20}{'conflicts 0 (right)':>21}")
    print(header)
    print("  " + "-" * (len(header) - 2))
    for name, row in zip(names, probabilities):
        accuracy, m, _ = scores(y_test, row)
        c = counters[name]
        print(f"  {name:<14}{trust_belief(mcc[name]):>8.3f}{accuracy:>10.3f}{m:>8.3f}   "
              f"{c.pcumulative_conflict:>12} ({c.pconflict_TP:>3}){c.ncumulative_conflict:>15} ({c.nconflict_TN:>3})")
    for name, probability in (("soft voting", probabilities.mean(axis=0)), ("opix combiner", combined)):
        accuracy, m, _ = scores(y_test, probability)
        print(f"  {name:<14}{'':>8}{accuracy:>10.3f}{m:>8.3f}")

    # The same batch in debugging mode, its printout kept off the terminal.
    traces = opix.trace(probabilities, [mcc[n] for n in names], names=names, settings=SETTINGS)
    figure = plot_trust_dynamics(traces, true_labels=y_test, title="Trust dynamics on the breast-cancer test split")
    path = out / "trust_dynamics.png"
    figure.savefig(path, dpi=100)
    print(f"\n  picture of the trust dynamics: {path}")


# ---------------------------------------------------------------------------
def mean_sd(values):
    values = np.asarray(values)
    return f"{values.mean():.3f} ± {values.std(ddof=1) if len(values) > 1 else 0.0:.3f}"


def part2(seeds):
    X, y = load_breast_cancer(return_X_y=True)
    results: dict[str, list[tuple[float, float, float]]] = {}
    wins = 0
    for seed in range(seeds):
        X_train, y_train, X_val, y_val, X_test, y_test = split(X, y, seed)
        fitted, mcc = fitted_members(X_train, y_train, X_val, y_val, seed)
        names = list(fitted)
        probabilities = np.array([fitted[name].predict_proba(X_test)[:, 1] for name in names])
        rows = {name: row for name, row in zip(names, probabilities)}
        rows["soft voting"] = probabilities.mean(axis=0)
        # The same members through the scikit-learn estimator, which measures the MCCs itself.
        ensemble = opix.OpixClassifier(list(fitted.items())).fit(X_val, y_val)
        rows["opix combiner"] = ensemble.predict_proba(X_test)[:, 1]
        for name, probability in rows.items():
            results.setdefault(name, []).append(scores(y_test, probability))
        wins += results["opix combiner"][-1][0] > results["soft voting"][-1][0]
    ties = sum(c[0] == s[0] for c, s in zip(results["opix combiner"], results["soft voting"]))

    print(f"\nPart 2 - the same over {seeds} seeds (a new split each time), mean ± standard deviation on the test "
          "splits")
    print(f"  {'':<14}{'accuracy':>16}{'MCC':>16}{'log-loss':>16}")
    for name, values in results.items():
        accuracy, m, loss = zip(*values)
        print(f"  {name:<14}{mean_sd(accuracy):>16}{mean_sd(m):>16}{mean_sd(loss):>16}")
    print(f"  The combiner's accuracy beat soft voting's on {wins} of {seeds} splits, tied on {ties}, lost on "
          f"{seeds - wins - ties}:\n  on i.i.d. data, where no member goes bad, it has little to gain over voting.")


# ---------------------------------------------------------------------------
def stream(seed):
    """The digits data as a stream: members trained and trusted on the first splits, the test split in order."""
    X, y = load_digits(return_X_y=True)
    y = (y >= 5).astype(int)
    X_train, y_train, X_val, y_val, X_test, y_test = split(X, y, seed)
    fitted, mcc = fitted_members(X_train, y_train, X_val, y_val, seed, tree_depth=5)
    names = list(fitted)
    probabilities = np.array([fitted[name].predict_proba(X_test)[:, 1] for name in names])
    return names, mcc, probabilities, y_test


def spoiled(probabilities, member, how, stretch):
    bad = probabilities.copy()
    if how == "inverted":
        bad[member, stretch] = 1.0 - bad[member, stretch]
    else:
        bad[member, stretch] = 0.99
    return bad


def part3(seeds, seed, out):
    names, mcc, clean, y = stream(seed)
    samples = len(y)
    start = samples // 3 + FLOW_LENGTH // 2  # starts and ends inside a flow
    stretch = slice(start, start + 4 * FLOW_LENGTH)
    flows = np.arange(samples) // FLOW_LENGTH
    most_trusted = names[int(np.argmax([mcc[n] for n in names]))]
    scenarios = [("logistic", "inverted"), ("logistic", "pinned"), (most_trusted, "inverted")]

    print("\nPart 3 - a stream in flows where one member goes bad for a stretch (digits data, 'is it 5 or more?')")
    print(f"  {samples} test samples in order, flows of {FLOW_LENGTH} consecutive samples (each flow keeps its own "
          f"state); samples {stretch.start} to {stretch.stop - 1} spoiled")
    print("  inverted: the member's class-1 probability p becomes 1 - p (an attacked model); "
          "pinned: it says 0.99 whatever the sample (a broken one)")
    print(f"  trust b (seed {seed}): " + ", ".join(f"{n} {trust_belief(mcc[n]):.3f}" for n in names)
          + f"; the most trusted is {most_trusted}")
    print(f"  accuracy, mean ± sd over {seeds} seeds; 'weighted voting' weighs each member by its validation MCC;")
    print("  the combiner in both modes: 'prior' (the default: the previous result is the base rate) and 'trust'")
    print("  (the most trusted member's probability is)")
    print(f"  {'member gone bad':<26}{'':<24}{'on the stretch':>16}{'overall':>16}")
    trust_mode = opix.Settings(base_rate_choice="trust")
    runs = {}
    for current in range(seeds):
        names_s, mcc_s, clean_s, y_s = stream(current)
        top = names_s[int(np.argmax([mcc_s[n] for n in names_s]))]
        for member, how in scenarios:
            bad_member = top if member == most_trusted else member
            bad = spoiled(clean_s, names_s.index(bad_member), how, stretch)
            weights = np.maximum([mcc_s[n] for n in names_s], 0.0)
            trust = [mcc_s[n] for n in names_s]
            combined = {
                "soft voting": bad.mean(axis=0),
                "weighted voting": weights @ bad / weights.sum(),
                "opix, prior mode": opix.combine(bad, trust, names=names_s, flow_ids=flows, settings=SETTINGS),
                "opix, trust mode": opix.combine(bad, trust, names=names_s, flow_ids=flows, settings=trust_mode),
            }
            scenario = f"{'the most trusted' if member == most_trusted else member} {how}"
            for method, probability in combined.items():
                runs.setdefault((scenario, method), []).append(
                    (accuracy_score(y_s[stretch], probability[stretch] >= 0.5), accuracy_score(y_s, probability >= 0.5))
                )
    previous = None
    best: dict[str, tuple[float, str]] = {}
    for (scenario, method), values in runs.items():
        on_stretch, overall = zip(*values)
        print(f"  {scenario if scenario != previous else '':<26}{method:<24}"
              f"{mean_sd(on_stretch):>16}{mean_sd(overall):>16}")
        previous = scenario
        best[scenario] = max(best.get(scenario, (-1.0, "")), (float(np.mean(on_stretch)), method))
    print("  best on the stretch: " + "; ".join(f"{scenario}: {method}" for scenario, (_, method) in best.items()))
    print("  The combiner is built for a member that goes bad while the others stay right: it penalises the member")
    print("  while it disagrees. It does not rescue the most trusted member going bad: that member's trust outweighs")
    print("  the rest, the combiner follows it, and plain voting does better there.")

    # The picture: the first scenario, seed `seed`, around the stretch.
    bad = spoiled(clean, names.index("logistic"), "inverted", stretch)
    window = (max(stretch.start - FLOW_LENGTH, 0), min(stretch.stop + FLOW_LENGTH, samples))
    traces = opix.trace(bad, [mcc[n] for n in names], names=names, flow_ids=flows, window=window,
                        settings=trust_mode)
    figure = plot_trust_dynamics(
        traces, true_labels=y,
        title=f"logistic inverted on samples {stretch.start}-{stretch.stop - 1} (trust mode)",
    )
    for axes in figure.axes:
        axes.axvspan(stretch.start - 0.5, stretch.stop - 0.5, color="0.9", zorder=-1)
        for boundary in range(window[0] - window[0] % FLOW_LENGTH + FLOW_LENGTH, window[1], FLOW_LENGTH):
            axes.axvline(boundary - 0.5, color="0.5", linestyle=":", linewidth=0.8, zorder=-1)
    path = out / "trust_under_attack.png"
    figure.savefig(path, dpi=100)
    print(f"\n  picture of the stretch, seed {seed} (grey: spoiled samples; dotted: a new flow starts, from the "
          "initial")
    print(f"  trust; red: the combined label is wrong): {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True, type=Path, help="folder for the pictures (made if missing)")
    parser.add_argument("--seeds", type=int, default=20, help="splits to average over in parts 2 and 3 (default 20)")
    parser.add_argument("--seed", type=int, default=0, help="the split of part 1 and of the picture of part 3")
    args = parser.parse_args()
    if args.seeds < 1:
        parser.error("--seeds must be at least 1")
    args.out.mkdir(parents=True, exist_ok=True)
    # Log-loss of members that say 0 or 1: scikit-learn clips and may warn.
    warnings.filterwarnings("ignore", category=UserWarning, module="sklearn")

    part1(args.seed, args.out)
    part2(args.seeds)
    part3(args.seeds, args.seed, args.out)


if __name__ == "__main__":
    main()
