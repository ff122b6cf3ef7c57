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

    # The figure's legend names what every panel draws; a panel's own legend only what that panel draws.
    assert [text.get_text() for text in figure.legends[0].get_texts()] == NAMES
    assert legend_texts(penalty_axes) == []
    assert legend_texts(weight_axes) == (["previous prediction"] if mode == 0 else [])
    assert legend_texts(uncertainty_axes) == ["final opinion"]
    assert figure.get_suptitle() == "batch"

    png = io.BytesIO()
    figure.savefig(png, format="png")
    assert png.getvalue().startswith(b"\x89PNG")


def test_refuses_what_is_not_traces():
    with pytest.raises(TypeError, match="TrustTraces of opix.trace or opix.collect_traces"):
        plot_trust_dynamics({"slm_penalties": [[0.0]]})


def legend_texts(axes):
    legend = axes.get_legend()
    return [] if legend is None else [text.get_text() for text in legend.get_texts()]


def test_window_and_wrong_labels():
    rng = np.random.default_rng(6)
    probabilities = rng.random((3, 200))
    truth = rng.random(200) < 0.5
    full = opix.trace(probabilities, [0.9, 0.6, 0.3], names=NAMES)
    figure = plot_trust_dynamics(full, window=(120, 160), true_labels=truth)
    penalty_axes = figure.axes[0]
    line = penalty_axes.get_lines()[0]
    np.testing.assert_array_equal(line.get_xdata(), np.arange(120, 160))
    np.testing.assert_array_equal(line.get_ydata(), full.penalties[0, 120:160])
    wrong = np.arange(120, 160)[(full.probabilities[120:160] >= 0.5) != truth[120:160]]
    assert len(wrong) > 0
    for axes in figure.axes:
        marks = [c for c in axes.collections if c.get_label().startswith("combined label wrong")]
        assert len(marks) == 1
        assert sorted(segment[0][0] for segment in marks[0].get_segments()) == list(wrong)
    legend = [text.get_text() for text in figure.legends[0].get_texts()]
    assert legend == NAMES + [f"combined label wrong ({len(wrong)})"]

    # A traced window with the batch's labels, or with its own: the same marks.
    part = opix.trace(probabilities, [0.9, 0.6, 0.3], names=NAMES, window=(120, 160))
    for labels in (truth, truth[120:160]):
        figure = plot_trust_dynamics(part, true_labels=labels)
        assert figure.legends[0].get_texts()[-1].get_text() == f"combined label wrong ({len(wrong)})"
    with pytest.raises(ValueError, match="true_labels has 30 entries"):
        plot_trust_dynamics(part, true_labels=truth[:30])
    with pytest.raises(ValueError, match="not within the traced samples"):
        plot_trust_dynamics(part, window=(100, 150))


def test_one_flow():
    rng = np.random.default_rng(7)
    probabilities = rng.random((3, 300))
    truth = rng.random(300) < 0.5
    flows = [f"flow-{n}" for n in rng.integers(0, 5, 300)]
    traces = opix.trace(probabilities, [0.9, 0.6, 0.3], names=NAMES, flow_ids=flows)
    mine = np.flatnonzero(np.array(flows) == "flow-2")
    figure = plot_trust_dynamics(traces, flow="flow-2", true_labels=truth, window=(100, 200))
    inside = mine[(mine >= 100) & (mine < 200)]
    line = figure.axes[0].get_lines()[0]
    np.testing.assert_array_equal(line.get_xdata(), inside)
    np.testing.assert_array_equal(line.get_ydata(), traces.penalties[0, inside])
    wrong = inside[(traces.probabilities[inside] >= 0.5) != truth[inside]]
    assert figure.legends[0].get_texts()[-1].get_text() == f"combined label wrong ({len(wrong)})"
