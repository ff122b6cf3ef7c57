"""Pictures of the trust dynamics of a batch (needs matplotlib: ``pip install 'opix_cpp[plot]'``)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._combine import label_of
from ._traces import TrustTraces

if TYPE_CHECKING:
    from matplotlib.figure import Figure

__all__ = ["plot_trust_dynamics"]


def _matplotlib() -> tuple[Any, Any]:
    try:
        from matplotlib.figure import Figure
        from matplotlib.ticker import MaxNLocator
    except ImportError as error:  # pragma: no cover - depends on the environment
        raise ImportError(
            "plot_trust_dynamics needs matplotlib; install it with: pip install 'opix_cpp[plot]'"
        ) from error
    return Figure, MaxNLocator


def _window_labels(traces: TrustTraces, true_labels: Any) -> NDArray[np.bool_]:
    """The true labels of the traced samples: given per column, or for the whole batch by sample index."""
    labels = np.asarray(true_labels)
    if labels.ndim != 1 or labels.dtype.kind not in "biu":
        raise ValueError(f"true_labels must be 1-D, bool or integer 0/1; got shape {labels.shape}, "
                         f"dtype {labels.dtype}")
    if labels.dtype.kind != "b" and labels.size and not (labels.min() >= 0 and labels.max() <= 1):
        raise ValueError("true_labels must hold only 0 and 1")
    samples, count = traces.samples, traces.n_samples
    if len(labels) == count:
        return labels.astype(bool)
    if count and len(labels) > samples[-1]:
        return labels[samples].astype(bool)
    raise ValueError(
        f"true_labels has {len(labels)} entries: give one per traced sample ({count}), or those of the whole "
        f"batch (at least {samples[-1] + 1 if count else 0}, indexed by sample number)"
    )


def plot_trust_dynamics(
    traces: TrustTraces,
    *,
    window: tuple[int, int] | None = None,
    flow: Any = None,
    true_labels: ArrayLike | None = None,
    title: str | None = None,
    figsize: tuple[float, float] = (9.0, 7.5),
) -> Figure:
    """Plot each model's penalty, effective weight and uncertainty over the samples.

    Three panels share the sample axis (batch sample numbers): the penalty on
    each model's trust, each model's effective weight in the final opinion
    (in the "prior" mode with the previous prediction's weight dashed), and
    the uncertainty of each model's discounted opinion with the final
    opinion's uncertainty in black. Returns a new
    ``matplotlib.figure.Figure`` that belongs to no pyplot window; save it
    with ``figure.savefig(path)``.

    ``window=(start, stop)`` draws only those samples (sample numbers, within
    the traces; see also ``opix.trace(..., window=...)``, which traces only
    them). ``flow=ID`` draws only that flow's samples, from traces of a
    batch with flows (see :meth:`opix.TrustTraces.of_flow`; the window is
    then in sample numbers among that flow's). ``true_labels`` (one per
    traced sample, or the whole batch's)
    marks in every panel the samples whose combined label (probability at
    least 0.5) is wrong. The figure's legend names what every panel draws
    (the models, the wrong labels); a panel's own legend what only it draws.
    """
    if not isinstance(traces, TrustTraces):
        raise TypeError(
            f"plot_trust_dynamics takes the TrustTraces of opix.trace or opix.collect_traces, "
            f"got {type(traces).__name__}"
        )
    if flow is not None:
        traces = traces.of_flow(flow)
    labels = None if true_labels is None else _window_labels(traces, true_labels)
    if window is not None:
        start, stop = window
        part = traces.window(start, stop)
        if labels is not None:
            labels = labels[np.isin(traces.samples, part.samples)]
        traces = part
    figure_class, locator = _matplotlib()
    figure: Figure = figure_class(figsize=figsize, layout="constrained")
    penalty_axes, weight_axes, uncertainty_axes = figure.subplots(3, 1, sharex=True)
    panels = (penalty_axes, weight_axes, uncertainty_axes)
    samples = traces.samples
    # Steps show each sample; past a few thousand they would fill the panel, so plain thin lines.
    dense = traces.n_samples > 2000

    def draw(axes: Any, values: Any, **style: Any) -> Any:
        if dense:
            style["linewidth"] = min(style.get("linewidth", 1.2), 0.6)
            return axes.plot(samples, values, **style)[0]
        return axes.step(samples, values, where="mid", **style)[0]

    model_handles = []
    for index, name in enumerate(traces.names):
        color = f"C{index % 10}"
        model_handles.append(draw(penalty_axes, traces.penalties[index], color=color, label=name, linewidth=1.2))
        draw(weight_axes, traces.weights[index], color=color, label=name, linewidth=1.2)
        draw(uncertainty_axes, traces.uncertainty[index], color=color, label=name, linewidth=1.2)
    # A panel's own legend: only the lines that panel alone draws.
    if traces.previous_prediction_weight is not None:
        previous = draw(weight_axes, traces.previous_prediction_weight, color="0.35", linestyle="--",
                        label="previous prediction", linewidth=1.2)
        weight_axes.legend(handles=[previous], loc="upper right", fontsize="small")
    final = draw(uncertainty_axes, traces.final_uncertainty, color="black", label="final opinion", linewidth=2.0)
    uncertainty_axes.legend(handles=[final], loc="upper right", fontsize="small")

    figure_handles, figure_labels = list(model_handles), list(traces.names)
    if labels is not None:
        wrong = samples[label_of(traces.probabilities) != labels]
        for axes in panels:
            marks = axes.vlines(wrong, 0, 1, transform=axes.get_xaxis_transform(), color="red", alpha=0.25,
                                linewidth=1.0, zorder=0, label=f"combined label wrong ({len(wrong)})")
        figure_handles.append(marks)
        figure_labels.append(marks.get_label())

    penalty_axes.set_ylabel("penalty")
    weight_axes.set_ylabel("effective weight")
    uncertainty_axes.set_ylabel("uncertainty")
    uncertainty_axes.set_xlabel("sample")
    uncertainty_axes.xaxis.set_major_locator(locator(integer=True))
    penalty_axes.axhline(0.0, color="0.8", linewidth=0.8, zorder=0)
    for axes in panels:
        axes.grid(True, alpha=0.3)
        axes.margins(x=0.01)
    figure.legend(figure_handles, figure_labels, loc="outside right upper", fontsize="small")
    figure.suptitle(title if title is not None else "Trust dynamics")
    return figure
