"""opix.OpixClassifier: trust from the members' MCC, predictions from the
combiner, the negative-MCC policies, cloning and pipelines, refusals, and
scikit-learn's own estimator checks."""

import inspect

import numpy as np
import pytest

pytest.importorskip("sklearn", minversion="1.6")

from sklearn.base import clone  # noqa: E402
from sklearn.datasets import make_classification  # noqa: E402
from sklearn.exceptions import NotFittedError  # noqa: E402
from sklearn.linear_model import LogisticRegression  # noqa: E402
from sklearn.metrics import matthews_corrcoef  # noqa: E402
from sklearn.model_selection import GridSearchCV, cross_val_score  # noqa: E402
from sklearn.naive_bayes import GaussianNB  # noqa: E402
from sklearn.pipeline import Pipeline  # noqa: E402
from sklearn.preprocessing import FunctionTransformer  # noqa: E402
from sklearn.tree import DecisionTreeClassifier  # noqa: E402
from sklearn.utils.estimator_checks import parametrize_with_checks  # noqa: E402
from sklearn.utils.validation import check_array  # noqa: E402

import opix  # noqa: E402
import opix_cpp  # noqa: E402
from opix import OpixClassifier  # noqa: E402

FEATURES = 5


def first_features(X):
    return np.asarray(X)[:, :FEATURES]


@pytest.fixture(scope="module", params=["int", "str"], ids=["int-labels", "str-labels"])
def split(request):
    """Train, validation and test parts of a synthetic binary problem; the
    members see only the first FEATURES columns."""
    X, y = make_classification(n_samples=900, n_features=8, n_informative=4, random_state=3)
    if request.param == "str":
        y = np.array(["benign", "malignant"])[y]
    parts = np.split(np.arange(len(y)), [300, 600])
    return [(X[i], y[i]) for i in parts]


@pytest.fixture(scope="module")
def members(split):
    (X_train, y_train), _, _ = split
    X_train = first_features(X_train)
    fitted = [
        LogisticRegression().fit(X_train, y_train),
        DecisionTreeClassifier(max_depth=3, random_state=0).fit(X_train, y_train),
        GaussianNB().fit(X_train, y_train),
    ]
    # A contrarian: trained on the other label, so it is mostly wrong.
    low, high = np.unique(y_train)
    swapped = np.where(y_train == low, high, low)
    fitted.append(LogisticRegression().fit(X_train, swapped))
    return fitted


def class1_rows(members, X, classes):
    return [m.predict_proba(X)[:, list(m.classes_).index(classes[1])] for m in members]


def trust_of(mcc, w=2):
    model = opix_cpp.BSL_SM_cpp()
    model.trust_from_mcc(mcc, w)
    return (model.trust.b, model.trust.d, model.trust.u)


@pytest.mark.parametrize("policy", ["clip", "flip"])
def test_trust_and_predictions_come_from_the_combiner(split, members, policy):
    _, (X_val, y_val), (X_test, _) = split
    X_val, X_test = first_features(X_val), first_features(X_test)
    estimator = OpixClassifier(members, negative_mcc=policy, prior_weight=4, base_rate_choice=1).fit(X_val, y_val)

    np.testing.assert_array_equal(estimator.classes_, np.unique(y_val))
    assert estimator.member_names_ == [
        "logisticregression", "decisiontreeclassifier", "gaussiannb", "logisticregression-2"
    ]  # fmt: skip
    # Each member votes class 1 where its class-1 probability is at least 0.5,
    # the combiner's own rule (a tree's leaf at exactly 0.5 votes class 1).
    positive = y_val == estimator.classes_[1]
    expected_mcc = [matthews_corrcoef(positive, row >= 0.5) for row in class1_rows(members, X_val, estimator.classes_)]
    np.testing.assert_allclose(estimator.mcc_, expected_mcc, rtol=0, atol=1e-12)
    assert expected_mcc[3] < -0.3 and min(expected_mcc[:3]) > 0.3

    contrarian = policy == "flip"
    np.testing.assert_array_equal(estimator.flipped_, [False, False, False, contrarian])
    used = [abs(v) if contrarian else max(v, 0.0) for v in expected_mcc]
    np.testing.assert_allclose(estimator.trust_, [trust_of(v, 4) for v in used], rtol=1e-6)
    if not contrarian:
        assert estimator.trust_[3, 0] == 0.0  # no belief in a member worse than chance

    rows = class1_rows(members, X_test, estimator.classes_)
    if contrarian:
        rows[3] = 1.0 - rows[3]
    combined = opix.combine(rows, used, prior_weight=4, base_rate_choice=1)
    proba = estimator.predict_proba(X_test)
    assert proba.shape == (len(X_test), 2) and proba.dtype == np.float64
    np.testing.assert_array_equal(proba[:, 1], combined)
    np.testing.assert_array_equal(proba.sum(axis=1), 1.0)
    np.testing.assert_array_equal(estimator.predict(X_test), estimator.classes_[(combined >= 0.5).astype(int)])


class ProbabilitiesOnly:
    """A fitted member seen only through predict_proba: no classes_, so its
    columns are read by position."""

    def __init__(self, member):
        self.member = member

    def predict_proba(self, X):
        return self.member.predict_proba(X)


class ReversedClasses(ProbabilitiesOnly):
    """A fitted member that lists its classes, and its columns, the other way round."""

    @property
    def classes_(self):
        return self.member.classes_[::-1]

    def predict_proba(self, X):
        return self.member.predict_proba(X)[:, ::-1]


@pytest.mark.parametrize("wrapper", [ProbabilitiesOnly, ReversedClasses])
def test_members_columns_follow_their_classes(split, members, wrapper):
    _, (X_val, y_val), (X_test, _) = split
    X_val, X_test = first_features(X_val), first_features(X_test)
    plain = OpixClassifier(members).fit(X_val, y_val)
    wrapped = OpixClassifier([(f"m{i}", wrapper(m)) for i, m in enumerate(members)]).fit(X_val, y_val)
    np.testing.assert_array_equal(wrapped.mcc_, plain.mcc_)
    np.testing.assert_array_equal(wrapped.predict_proba(X_test), plain.predict_proba(X_test))


def test_clone_parameters_and_pipelines(split, members):
    _, (X_val, y_val), (X_test, y_test) = split
    estimator = OpixClassifier([("lr", members[0]), ("tree", members[1]), ("nb", members[2])], conflict_threshold=0.1)

    copy = clone(estimator)
    assert copy is not estimator and copy.estimators is not estimator.estimators
    assert [m for _, m in copy.estimators] == members[:3] and all(
        a is b for (_, a), (_, b) in zip(copy.estimators, estimator.estimators)
    )  # the trained members themselves, not unfitted copies
    assert not hasattr(copy, "mcc_")
    assert copy.get_params()["conflict_threshold"] == 0.1
    assert copy.set_params(conflict_threshold=0.3, r=2.0) is copy and copy.get_params()["r"] == 2.0

    pipeline = Pipeline([("select", FunctionTransformer(first_features)), ("opix", clone(estimator))])
    pipeline.fit(X_val, y_val)
    direct = clone(estimator).fit(first_features(X_val), y_val)
    np.testing.assert_array_equal(pipeline.predict_proba(X_test), direct.predict_proba(first_features(X_test)))
    assert pipeline.score(X_test, y_test) > 0.8

    assert cross_val_score(pipeline, X_val, y_val, cv=3).min() > 0.8
    search = GridSearchCV(pipeline, {"opix__conflict_threshold": [0.05, 0.15, 0.3]}, cv=3).fit(X_val, y_val)
    assert search.best_params_["opix__conflict_threshold"] in (0.05, 0.15, 0.3)
    assert search.best_estimator_.named_steps["opix"].estimators[0][1] is members[0]


class ColumnIsProbability:
    """A trained stand-in member whose class-1 probability is one column of X."""

    def __init__(self, column):
        self.column = column

    def predict_proba(self, X):
        p = np.asarray(X, dtype=np.float64)[:, self.column]
        return np.column_stack([1.0 - p, p])


def test_probabilities_of_both_classes_lie_in_the_unit_interval():
    # Column 0 is always right (MCC 1); columns 1 and 2 always say 1 and 0 (MCC 0).
    y = np.array([0, 1, 0, 1])
    X = np.column_stack([y, np.ones(4), np.zeros(4)])
    estimator = OpixClassifier([ColumnIsProbability(k) for k in range(3)], base_rate_choice=1).fit(X, y)
    np.testing.assert_array_equal(estimator.mcc_, [1, 0, 0])
    proba = estimator.predict_proba([[1.0, 1.0, 0.0]])
    assert np.all((proba >= 0) & (proba <= 1)), proba


class ThreeColumns:
    def predict_proba(self, X):
        return np.full((len(X), 3), 1 / 3)


@pytest.mark.parametrize(
    "chosen, params, labels, error, match",
    [
        (lambda ms: ms[:1], {}, "multiclass", ValueError, "Only binary classification is supported"),
        (lambda ms: ms[:1], {}, "one-class", ValueError, "2 classes, got 1 class"),
        (lambda ms: [LogisticRegression()], {}, None, NotFittedError, "member 'logisticregression' is not fitted"),
        (lambda ms: [("x", object())], {}, None, TypeError, "member 'x' .* has no predict_proba"),
        (lambda ms: [("x", ThreeColumns())], {}, None, ValueError, "not a binary classifier: predict_proba gave shape"),
        (lambda ms: [("a", ms[0]), ("a", ms[1])], {}, None, ValueError, "unique; repeated: a"),
        (lambda ms: [], {}, None, ValueError, "at least one fitted classifier"),
        (lambda ms: ms[:1], dict(negative_mcc="abs"), None, ValueError, "negative_mcc must be 'clip' or 'flip'"),
        (lambda ms: ms[:1], dict(base_rate_choice=2), None, ValueError, r"0 \(prior\) or 1 \(trust\)"),
        (lambda ms: ms[:1], dict(prior_weight=-2), None, ValueError, r"prior_weight must lie in \[0, "),
    ],
    ids=[
        "multiclass", "one-class", "unfitted-member", "no-predict-proba", "three-columns", "repeated-names",
        "no-member", "negative-mcc-policy", "mode", "prior-weight",
    ],
)  # fmt: skip
def test_fit_refusals(split, members, chosen, params, labels, error, match):
    _, (X_val, y_val), _ = split
    y = {"multiclass": np.arange(len(y_val)) % 3, "one-class": np.full(len(y_val), y_val[0]), None: y_val}[labels]
    with pytest.raises(error, match=match):
        OpixClassifier(chosen(members), **params).fit(first_features(X_val), y)


def test_members_trained_on_other_labels_and_predict_refusals(split, members):
    _, (X_val, y_val), (X_test, _) = split
    X_val, X_test = first_features(X_val), first_features(X_test)
    other = np.where(y_val == y_val[0], 7, 8)
    with pytest.raises(ValueError, match="'logisticregression' was trained on the classes"):
        OpixClassifier(members[:1]).fit(X_val, other)
    with pytest.raises(NotFittedError):
        OpixClassifier(members[:1]).predict(X_test)
    fitted = OpixClassifier(members[:1]).fit(X_val, y_val)
    with pytest.raises(ValueError, match=f"expecting {FEATURES} features"):
        fitted.predict_proba(X_test[:, :3])


# --- scikit-learn's checks ----------------------------------------------------


class FeatureContrast:
    """A trained stand-in member for the checks, which fit on data of every
    shape and label set: the sigmoid of the difference of two columns (taken
    modulo the number of features), without classes_."""

    def __init__(self, first, second, scale):
        self.first, self.second, self.scale = first, second, scale

    def predict_proba(self, X):
        X = check_array(X)
        n = X.shape[1]
        p = 1.0 / (1.0 + np.exp(-self.scale * (X[:, self.first % n] - X[:, self.second % n])))
        return np.column_stack([1.0 - p, p])


CHECKED = OpixClassifier(
    [("a", FeatureContrast(0, 1, 3.0)), ("b", FeatureContrast(1, 2, -2.0)), ("c", FeatureContrast(2, 0, 1.0))],
    negative_mcc="flip",
)

# The combiner evaluates the rows of one call in order, and each sample's
# result depends on those before it (trust penalties and their recovery, and
# in the "prior" mode the previous result as base rate).
NOT_APPLICABLE = {
    "check_methods_subset_invariance": "sequential: a row's probability depends on the rows before it in the call",
    "check_methods_sample_order_invariance": "sequential: reordering the rows changes each row's history",
}


# Strict where scikit-learn offers it (1.8 and newer): a check listed above that
# passes is then an error, so the list cannot go stale.
STRICT = {"xfail_strict": True} if "xfail_strict" in inspect.signature(parametrize_with_checks).parameters else {}


@pytest.mark.filterwarnings("ignore:invalid value encountered in cast:RuntimeWarning")  # inside a check
@parametrize_with_checks([CHECKED], expected_failed_checks=lambda estimator: NOT_APPLICABLE, **STRICT)
def test_sklearn_estimator_checks(estimator, check):
    check(estimator)
