"""Pictures of the trust dynamics of a batch (needs matplotlib: ``pip install 'opix_cpp[plot]'``)."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Optional

import numpy as np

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


def plot_trust_dynamics(
    traces: TrustTraces,
    *,
    title: Optional[str] = None,
    figsize: tuple[float, float] = (9.0, 7.5),
) -> Figure:
    """Plot each model's penalty, effective weight and uncertainty over the samples.

    Three panels share the sample axis: the penalty on each model's trust,
    each model's effective weight in the final opinion (in the "prior" mode
    with the previous prediction's weight dashed), and the uncertainty of
    each model's discounted opinion with the final opinion's uncertainty in
    black. Returns a new ``matplotlib.figure.Figure`` that belongs to no
    pyplot window; save it with ``figure.savefig(path)``.
    """
    if not isinstance(traces, TrustTraces):
        raise TypeError(
            f"plot_trust_dynamics takes the TrustTraces of opix.trace or opix.collect_traces, "
            f"got {type(traces).__name__}"
        )
    figure_class, locator = _matplotlib()
    figure: Figure = figure_class(figsize=figsize, layout="constrained")
    penalty_axes, weight_axes, uncertainty_axes = figure.subplots(3, 1, sharex=True)
    samples = np.arange(traces.n_samples)
    step = {"where": "mid", "linewidth": 1.2}

    for index, name in enumerate(traces.names):
        color = f"C{index % 10}"
        penalty_axes.step(samples, traces.penalties[index], color=color, label=name, **step)
        weight_axes.step(samples, traces.weights[index], color=color, label=name, **step)
        uncertainty_axes.step(samples, traces.uncertainty[index], color=color, label=name, **step)
    if traces.previous_prediction_weight is not None:
        weight_axes.step(
            samples, traces.previous_prediction_weight, color="0.35", linestyle="--", label="previous prediction", **step
        )
    uncertainty_axes.step(samples, traces.final_uncertainty, color="black", label="final opinion", where="mid", linewidth=2.0)

    penalty_axes.set_ylabel("penalty")
    weight_axes.set_ylabel("effective weight")
    uncertainty_axes.set_ylabel("uncertainty")
    uncertainty_axes.set_xlabel("sample")
    uncertainty_axes.xaxis.set_major_locator(locator(integer=True))
    penalty_axes.axhline(0.0, color="0.8", linewidth=0.8, zorder=0)
    for axes in (penalty_axes, weight_axes, uncertainty_axes):
        axes.grid(True, alpha=0.3)
        axes.margins(x=0.01)
    handles, labels = uncertainty_axes.get_legend_handles_labels()
    if traces.previous_prediction_weight is not None:
        extra_handles, extra_labels = weight_axes.get_legend_handles_labels()
        handles.append(extra_handles[-1])
        labels.append(extra_labels[-1])
    figure.legend(handles, labels, loc="outside right upper", fontsize="small")
    figure.suptitle(title if title is not None else "Trust dynamics")
    return figure
