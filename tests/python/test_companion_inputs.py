"""What a newcomer passes first: a pandas DataFrame with one column per model,
a samples x models array (refused, with a message that says it looks
transposed), the mode by the name the printout shows; and one Settings object
whose validation combine, trace and OpixClassifier share."""

import dataclasses
import subprocess
import sys

import numpy as np
import pytest

import opix
from opix import Settings

NAMES = ["forest", "svm", "bayes"]
MCC = [0.9, 0.7, 0.4]


@pytest.fixture
def columns():
    """Samples x models, as np.column_stack of the members' class-1 columns gives it."""
    rng = np.random.default_rng(3)
    stacked = np.column_stack([rng.random(750) for _ in NAMES])
    stacked[:, 2] = 1.0 - stacked[:, 0]  # a member that contradicts the first one: conflicts
    return stacked


def test_dataframe_equals_the_array(columns):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(columns, columns=NAMES)
    expected, expected_counters = opix.combine(columns.T, MCC, names=NAMES, return_counters=True)
    proba, counters = opix.combine(frame, MCC, return_counters=True)
    np.testing.assert_array_equal(proba, expected)
    assert counters == expected_counters  # keyed by the column labels
    assert sum(c.ncumulative_conflict + c.pcumulative_conflict for c in counters.values()) > 0

    labels = opix.combine(frame.astype(np.float32), MCC, labels=True)
    np.testing.assert_array_equal(labels, opix.combine(columns.T, MCC, labels=True))
    traces = opix.trace(frame, MCC)
    assert traces.names == tuple(NAMES)
    np.testing.assert_array_equal(traces.probabilities, expected)
    # Explicit names replace the column labels; labels that are not str are named by str().
    assert set(opix.combine(frame, MCC, names=["a", "b", "c"], return_counters=True)[1]) == {"a", "b", "c"}
    numbered = pd.DataFrame(columns)
    assert set(opix.combine(numbered, MCC, return_counters=True)[1]) == {"0", "1", "2"}


def test_dataframe_refusals(columns):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(columns, columns=NAMES)
    frame["svm"] = (frame["svm"] > 0.5).astype(int)
    with pytest.raises(TypeError, match="column 'svm' of the data frame must hold floating-point"):
        opix.combine(frame, MCC)
    with pytest.raises(ValueError,
                       match=r"^model column 'bayes' holds 1\.\d+ at row \d+; class-1 probabilities must lie in"):
        opix.combine(pd.DataFrame(columns * [1, 1, 2], columns=NAMES), MCC)
    with pytest.raises(ValueError, match="trust has 2 entries but there are 3 models"):
        opix.combine(pd.DataFrame(columns, columns=NAMES), MCC[:2])


def test_pandas_stays_optional():
    # Importing opix and combining arrays never imports pandas.
    code = (
        "import sys, numpy as np, opix\n"
        "opix.combine(np.full((2, 3), 0.5), [0.5, 0.5]); opix.trace(np.full((2, 3), 0.5), [0.5, 0.5])\n"
        "assert 'pandas' not in sys.modules, 'pandas was imported'\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("names", [None, NAMES], ids=["trust-tells", "names-tell"])
def test_transposed_array_is_named_as_such(columns, names):
    with pytest.raises(ValueError,
                       match=r"probabilities has 750 rows but there are 3 models; it looks transposed") as error:
        opix.combine(columns, MCC, names=names)
    assert "probabilities.T" in str(error.value) and "DataFrame" in str(error.value)
    with pytest.raises(ValueError, match="looks transposed"):
        opix.combine(list(columns), MCC, names=names)
    with pytest.raises(ValueError, match="looks transposed"):
        opix.trace(columns, MCC, names=names)
    # Its transpose is what combine takes.
    assert opix.combine(columns.T, MCC, names=names).shape == (750,)


def test_square_or_unrelated_shapes_get_no_transposed_hint():
    with pytest.raises(ValueError, match="trust has 3 entries but there are 4 models") as error:
        opix.combine(np.full((4, 5), 0.5), MCC)
    assert "transposed" not in str(error.value)


def test_mode_by_name(columns):
    for name, index in (("prior", 0), ("trust", 1)):
        np.testing.assert_array_equal(
            opix.combine(columns.T, MCC, base_rate_choice=name), opix.combine(columns.T, MCC, base_rate_choice=index)
        )
        assert Settings(base_rate_choice=name).base_rate_choice == index
        assert f'base_rate_choice:"{name}"' in str(Settings(base_rate_choice=name).combiner())
    with pytest.raises(ValueError, match=r"0 \(prior\) or 1 \(trust\), or one of the names 'prior' and 'trust'"):
        opix.combine(columns.T, MCC, base_rate_choice="Prior")


def test_settings_object(columns):
    settings = Settings(r=2.0, base_rate_choice="trust")
    expected = opix.combine(columns.T, MCC, r=2.0, base_rate_choice=1)
    np.testing.assert_array_equal(opix.combine(columns.T, MCC, settings=settings), expected)
    # Keywords replace the object's fields.
    np.testing.assert_array_equal(
        opix.combine(columns.T, MCC, settings=Settings(r=9.0), r=2.0, base_rate_choice=1), expected)
    np.testing.assert_array_equal(opix.trace(columns.T, MCC, settings=settings).probabilities, expected)
    with pytest.raises(dataclasses.FrozenInstanceError):
        settings.r = 3.0  # type: ignore[misc]
    with pytest.raises(TypeError, match="unknown setting 'rr'"):
        opix.combine(columns.T, MCC, rr=2.0)
    with pytest.raises(TypeError, match="settings must be an opix.Settings"):
        opix.combine(columns.T, MCC, settings={"r": 2.0})


def test_defaults_are_those_of_the_combiner_and_the_docs():
    import opix_cpp

    default = str(opix_cpp.OPIX_cpp())
    assert str(Settings().combiner()) == default
    assert Settings() == Settings(0.15, 0.5, 5.0, 0.5, 0, 2)


BAD_SETTINGS = [
    (dict(base_rate_choice=2), ValueError, r"0 \(prior\) or 1 \(trust\)"),
    (dict(base_rate_choice=True), ValueError, r"0 \(prior\) or 1 \(trust\)"),
    (dict(prior_weight=-1), ValueError, r"prior_weight must lie in \[0, 2147483547\]"),
    (dict(prior_weight=2**31), ValueError, r"prior_weight must lie in \[0, 2147483547\]"),
    (dict(prior_weight=2.0), TypeError, "prior_weight must be an int"),
    (dict(conflict_threshold=np.nan), ValueError, "conflict_threshold must not be NaN"),
    (dict(r="5"), TypeError, "r must be a real number"),
    (dict(r=-1.0), ValueError, "r must be a finite number, at least 0"),
    (dict(m=np.inf), ValueError, "m must be a finite number"),
    (dict(trust_restore_speed=1e39), ValueError, "trust_restore_speed must be a finite number"),
    # Beyond the float range, where float() overflows.
    (dict(conflict_threshold=10**400), ValueError,
     r"conflict_threshold is int of about 401 digits, beyond the float range; pass float\('inf'\)"),
    (dict(m=-(10**5000)), ValueError, "m is int of about 5001 digits, beyond the float range; it must be a finite"),
]
BAD_IDS = ["mode", "mode-bool", "w-negative", "w-large", "w-float", "threshold-nan", "r-str", "r-negative", "m-inf",
           "speed-huge", "threshold-huge-int", "m-huge-int"]


@pytest.mark.parametrize("setting, error, match", BAD_SETTINGS, ids=BAD_IDS)
def test_one_validation_for_combine_trace_and_settings(setting, error, match):
    probabilities = np.full((2, 3), 0.5)
    with pytest.raises(error, match=match):
        Settings(**setting)
    with pytest.raises(error, match=match):
        opix.combine(probabilities, [0.5, 0.5], **setting)
    with pytest.raises(error, match=match):
        opix.trace(probabilities, [0.5, 0.5], **setting)


@pytest.mark.parametrize("setting, error, match", BAD_SETTINGS, ids=BAD_IDS)
def test_one_validation_for_the_estimator(setting, error, match):
    pytest.importorskip("sklearn", minversion="1.6")
    from sklearn.linear_model import LogisticRegression

    X = np.linspace(-1, 1, 20).reshape(-1, 1)
    y = (X[:, 0] > 0).astype(int)
    member = LogisticRegression().fit(X, y)
    with pytest.raises(error, match=match):
        opix.OpixClassifier([member], **setting).fit(X, y)
    fitted = opix.OpixClassifier([member]).fit(X, y)
    fitted.set_params(**setting)
    with pytest.raises(error, match=match):
        fitted.predict(X)


def test_estimator_takes_the_mode_by_name():
    pytest.importorskip("sklearn", minversion="1.6")
    from sklearn.linear_model import LogisticRegression
    from sklearn.tree import DecisionTreeClassifier

    rng = np.random.default_rng(0)
    X = rng.normal(size=(80, 2))
    y = (X[:, 0] + 0.3 * rng.normal(size=80) > 0).astype(int)
    members = [LogisticRegression().fit(X, y), DecisionTreeClassifier(max_depth=2, random_state=0).fit(X, y)]
    by_name = opix.OpixClassifier(members, base_rate_choice="trust").fit(X, y)
    by_index = opix.OpixClassifier(members, base_rate_choice=1).fit(X, y)
    np.testing.assert_array_equal(by_name.predict_proba(X), by_index.predict_proba(X))


def test_estimator_defaults_are_the_settings_defaults():
    pytest.importorskip("sklearn", minversion="1.6")
    params = opix.OpixClassifier([]).get_params()
    defaults = dataclasses.asdict(Settings())
    assert {name: params[name] for name in defaults} == defaults
    assert params["negative_mcc"] == "clip"
    # As the README documents them.
    assert defaults == dict(conflict_threshold=0.15, m=0.5, r=5.0, trust_restore_speed=0.5, base_rate_choice=0,
                            prior_weight=2)
