"""Helpers of the evaluation tests: a combiner driven side by side with the
float32 reference of reference_model.py, and random scenarios for it."""

import numpy as np

import opix_cpp
from c_stdout import capture_c_stdout
from reference_model import F, Op, ReferenceCombiner, ReferenceModel

TRACES = ("slm_dist_to_avg", "slm_penalties", "slm_uncertainty", "slm_weights")
COUNTERS = ("pcumulative_conflict", "pconflict_TP", "ncumulative_conflict", "nconflict_TN")
UNTOUCHED = -3.0  # what Pair.run fills the output with before a batch (7 for labels)
CONFIG_DEFAULTS = dict(conflict_threshold=0.15, m=0.5, r=1.0, trust_restore_speed=0.5, base_rate_choice=0)


def fields(opinion):
    return (opinion.b, opinion.d, opinion.u, opinion.a)


def same_floats(actual, expected):
    """Equal value by value as float32, NaN matching NaN."""
    actual = np.asarray(actual, dtype=np.float64)
    expected = np.asarray(expected, dtype=np.float32).astype(np.float64)
    if actual.shape != expected.shape:
        return False
    return bool(np.all((actual == expected) | (np.isnan(actual) & np.isnan(expected))))


def make_model(name, trust=None, mcc=None, w=2, bonuses=(0.0, 0.0), predictions=None):
    """A BSL_SM_cpp; `trust` is (b, d, u), otherwise the trust comes from `mcc`."""
    model = opix_cpp.BSL_SM_cpp()
    model.name = name
    if trust is not None:
        model.set_initial_trust_opinion(*trust)
    else:
        model.trust_from_mcc(mcc, w)
    model.set_bonuses(*bonuses)
    if predictions is not None:
        model.prediction_cache = np.asarray(predictions, dtype=np.float32)
    return model


def make_combiner(**config):
    """OPIX_cpp built with all five constructor values, the keyword defaults filling gaps."""
    settings = dict(CONFIG_DEFAULTS, **config)
    return opix_cpp.OPIX_cpp(**settings)


class Pair:
    """An OPIX_cpp and a ReferenceCombiner fed the same models and batches."""

    def __init__(self, debugging=False, multi_flow=False, compare_to_true_labels=False, **config):
        settings = dict(CONFIG_DEFAULTS, **config)
        self.combiner = opix_cpp.OPIX_cpp(**settings)
        self.reference = ReferenceCombiner(**settings)
        self.models = []
        self.set(enable_debugging=debugging, multi_flow=multi_flow, compare_to_true_labels=compare_to_true_labels)

    def set(self, **switches):
        for name, value in switches.items():
            setattr(self.combiner, name, value)
            setattr(self.reference, name, value)

    def add(self, model):
        """Registers a BSL_SM_cpp with both sides; the reference copies its trust and bonuses."""
        self.combiner.add_model(model)
        self.models.append(model)
        self.reference.add_model(
            ReferenceModel(
                name=model.name,
                trust=Op.of(*fields(model.trust)),
                modified_trust=Op.of(*fields(model.modified_trust)),
                pclass_bonus=F(model.pclass_bonus),
                nclass_bonus=F(model.nclass_bonus),
            )
        )
        return model

    def remove(self, name):
        self.combiner.remove_model(name)
        self.models = [m for m in self.models if m.name != name]
        self.reference.remove_model(name)

    def set_modified_trust(self, index, b, d, u=0.0, a=0.0):
        opinion = opix_cpp.Opinion()  # unchecked, like the property itself
        opinion.b, opinion.d, opinion.u, opinion.a = b, d, u, a
        self.models[index].modified_trust = opinion
        self.reference.models[index].modified_trust = Op.of(b, d, u, a)

    def load(self, predictions, ids=None, labels=None):
        """Gives every model its row of `predictions`; `ids` and `labels` go to the combiner."""
        for model, ref_model, row in zip(self.models, self.reference.models, predictions):
            array = np.ascontiguousarray(row, dtype=np.float32)
            model.prediction_cache = array
            ref_model.predictions = array.copy()
        if ids is not None:
            self.combiner.id_list = np.asarray(ids, dtype=np.int64)
            self.reference.id_list = np.asarray(ids, dtype=np.int64)
        if labels is not None:
            self.combiner.true_labels = np.asarray(labels, dtype=bool)
            self.reference.true_labels = np.asarray(labels, dtype=bool)

    def run(self, predictions=None, ids=None, labels=None, samples=None, predict=False):
        """Evaluates one batch on both sides and asserts that they agree.

        Returns the module's output array (also kept in `output`, filled with
        a sentinel beforehand); `printout` and `expected_printout` then hold
        what the module printed and what the reference wrote. An error is
        expected from both sides alike and re-raised.
        """
        if predictions is not None:
            self.load(predictions, ids, labels)
            samples = len(predictions[0]) if samples is None else samples
        dtype, sentinel = (np.uint8, 7) if predict else (np.float32, UNTOUCHED)
        out = np.full(samples, sentinel, dtype=dtype)
        expected = out.copy()
        method = "predict" if predict else "predict_proba"

        error = ref_error = None
        with capture_c_stdout() as printed:
            try:
                getattr(self.combiner, method)(out)
            except Exception as exc:  # compared with the reference below
                error = exc
        try:
            getattr(self.reference, method)(expected)
        except ValueError as exc:
            ref_error = exc
        self.output = out
        self.printout = printed.text
        self.expected_printout = self.reference.take_printout()

        assert type(error) is type(ref_error), f"module raised {error!r}, reference {ref_error!r}"
        np.testing.assert_array_equal(out, expected, strict=True)
        self.assert_state_matches()
        if error is not None:
            raise error
        return out

    def assert_state_matches(self):
        for model, ref_model in zip(self.models, self.reference.models):
            expected_trust = ref_model.modified_trust.fields()
            assert same_floats(fields(model.modified_trust), expected_trust), f"modified_trust of {model.name}"
            for counter in COUNTERS:
                assert getattr(model, counter) == getattr(ref_model, counter), f"{counter} of {model.name}"
        for trace in TRACES:
            actual, expected = getattr(self.combiner, trace), getattr(self.reference, trace)
            assert len(actual) == len(expected), trace
            assert all(same_floats(a, e) for a, e in zip(actual, expected)), trace

    def total_conflicts(self):
        return sum(m.pcumulative_conflict + m.ncumulative_conflict for m in self.reference.models)


# --- random scenarios --------------------------------------------------------


def random_model(rng, name):
    """A model with a random trust and random class bonuses.

    Now and then the trust is dogmatic (w = 0); it is then high enough that the
    penalties of random_pair never push its modified belief below zero, which
    would make the averaging fusion refuse the sample.
    """
    w = int(rng.choice([0, 2, 2, 10]))
    mcc = float(rng.uniform(0.9, 1.0) if w == 0 else rng.uniform(0.2, 1.0))
    bonuses = tuple(float(rng.choice([0.0, 0.0, 0.05, 0.1, 0.3])) for _ in range(2))
    return make_model(name, mcc=mcc, w=w, bonuses=bonuses)


def random_predictions(rng, n_models, samples, outlier_rate=0.25):
    """Class-1 probabilities that mostly cluster around a common value, with outliers."""
    centre = rng.uniform(0.0, 1.0, samples)
    predictions = np.clip(centre + rng.normal(0.0, 0.04, (n_models, samples)), 0.0, 1.0)
    outliers = rng.random((n_models, samples)) < outlier_rate
    predictions[outliers] = rng.uniform(0.0, 1.0, outliers.sum())
    return predictions.astype(np.float32)


def random_pair(seed, n_models, mode, **switches):
    rng = np.random.default_rng(seed)
    pair = Pair(
        conflict_threshold=float(rng.uniform(0.04, 0.2)),
        m=float(rng.uniform(0.3, 0.75)),
        r=float(rng.uniform(0.5, 3.0)),
        trust_restore_speed=float(rng.choice([0.25, 0.3, 0.5, 1.0])),
        base_rate_choice=mode,
        **switches,
    )
    for i in range(n_models):
        pair.add(random_model(rng, f"M{i}"))
    return pair, rng
