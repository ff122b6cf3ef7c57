"""opix.plot_trust_dynamics: one panel per quantity, one line per model and
trace, drawn from the traces of a debugging batch."""

import io

import numpy as np
import pytest

pytest.importorskip("matplotlib")

import matplotlib  # noqa: E402

matplotlib.use("Agg")

import opix  # noqa: E402
from opix.plot import plot_trust_dynamics  # noqa: E402

NAMES = ["forest", "svm", "bayes"]


@pytest.mark.parametrize("mode", [0, 1], ids=["prior", "trust"])
def test_panels_show_each_models_trace(mode):
    rng = np.random.default_rng(5)
    traces = opix.trace(rng.random((3, 30)), [0.9, 0.6, 0.3], names=NAMES, base_rate_choice=mode)
    figure = plot_trust_dynamics(traces, title="batch")

    penalty_axes, weight_axes, uncertainty_axes = figure.axes
    expected = {
        penalty_axes: list(traces.penalties),
        weight_axes: list(traces.weights)
        + ([traces.previous_prediction_weight] if traces.previous_prediction_weight is not None else []),
        uncertainty_axes: list(traces.uncertainty) + [traces.final_uncertainty],
    }
    for axes, series in expected.items():
        lines = [line for line in axes.get_lines() if len(line.get_xdata()) == traces.n_samples]
        assert len(lines) == len(series)
        for line, values in zip(lines, series):
            np.testing.assert_array_equal(line.get_ydata(), values)
        assert [line.get_label() for line in lines[:3]] == NAMES

    legend = [text.get_text() for text in figure.legends[0].get_texts()]
    assert legend == NAMES + ["final opinion"] + (["previous prediction"] if mode == 0 else [])
    assert figure.get_suptitle() == "batch"

    png = io.BytesIO()
    figure.savefig(png, format="png")
    assert png.getvalue().startswith(b"\x89PNG")


def test_refuses_what_is_not_traces():
    with pytest.raises(TypeError, match="TrustTraces of opix.trace or opix.collect_traces"):
        plot_trust_dynamics({"slm_penalties": [[0.0]]})
