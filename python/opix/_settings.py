"""The combiner's settings: written down once, validated once.

:class:`Settings` is what :func:`opix.combine`, :func:`opix.trace` and
:class:`opix.OpixClassifier` all go through, so they share the defaults and
refuse the same values with the same messages.
"""

from __future__ import annotations

import math
import numbers
from dataclasses import dataclass, fields, replace
from typing import Any, Literal, TypedDict, cast

import opix_cpp

__all__ = ["BaseRateChoice", "Settings", "SettingsKeywords", "SETTING_NAMES", "settings_from"]

BaseRateChoice = int | Literal["prior", "trust"]
"""0 or "prior": the previous sample's result is the base rate; 1 or "trust": the most trusted model's probability."""

MODE_NAMES = ("prior", "trust")  # as the combiner's printout names base_rate_choice 0 and 1
FLOAT32_MAX = 3.4028234663852886e38
PRIOR_WEIGHT_MAX = 2**31 - 101  # trust_from_mcc adds 100 units of evidence to w in int32


def _mode_index(choice: Any) -> int:
    if isinstance(choice, str):
        if choice in MODE_NAMES:
            return MODE_NAMES.index(choice)
    elif not isinstance(choice, bool) and isinstance(choice, numbers.Integral) and choice in (0, 1):
        return int(choice)
    raise ValueError(
        f"base_rate_choice must be 0 (prior) or 1 (trust), or one of the names 'prior' and 'trust'; got {choice!r}"
    )


@dataclass(frozen=True)
class Settings:
    """The combiner's settings and the weight of the trust's prior.

    The defaults are those of ``opix_cpp.OPIX_cpp()`` (``r=5``, not the
    ``r=1`` of its keyword constructor) and of ``trust_from_mcc`` (``w=2``).
    Values are checked when the object is made; ``base_rate_choice`` may be
    given as 0/1 or as the names the combiner's printout uses, "prior"/"trust",
    and is kept as 0 or 1.
    """

    conflict_threshold: float = 0.15
    """A model is in conflict when its belief is more than this far from the reference's."""
    m: float = 0.5
    """The penalty ceiling."""
    r: float = 5.0
    """The conflict count at which the penalty reaches half of ``m``."""
    trust_restore_speed: float = 0.5
    """How fast a penalised model's conflict count decays."""
    base_rate_choice: BaseRateChoice = 0
    """0 or "prior": the previous sample's result is the base rate; 1 or "trust": the most trusted model's
    probability."""
    prior_weight: int = 2
    """``w`` of ``BSL_SM_cpp.trust_from_mcc``: the prior's weight against 100 units of evidence (MCC trust only)."""

    def __post_init__(self) -> None:
        for name in ("conflict_threshold", "m", "r", "trust_restore_speed"):
            value = getattr(self, name)
            if isinstance(value, bool) or not isinstance(value, numbers.Real):
                raise TypeError(f"{name} must be a real number, got {value!r}")
            try:
                as_float = float(value)
            except OverflowError:
                # An int or Fraction beyond the float range: its size, not its digits (str() of a
                # huge int is itself refused), in the message.
                digits = int(abs(int(cast(Any, value))).bit_length() * math.log10(2)) + 1
                remedy = ("pass float('inf') or float('-inf') instead" if name == "conflict_threshold"
                          else f"it must be a finite number of at most {FLOAT32_MAX:g}")
                raise ValueError(
                    f"{name} is {type(value).__name__} of about {digits} digits, beyond the float range; {remedy}"
                ) from None
            if math.isnan(as_float):
                raise ValueError(f"{name} must not be NaN")
        for name, rule in (
            ("m", "a finite number"),
            ("r", "a finite number, at least 0"),
            ("trust_restore_speed", "a finite number, at least 0"),
        ):
            value = float(getattr(self, name))
            # The combiner holds float32: a larger value would become infinite there.
            if not (math.isfinite(value) and abs(value) <= FLOAT32_MAX) or (name != "m" and value < 0):
                raise ValueError(f"{name} must be {rule}; got {value}")
        object.__setattr__(self, "base_rate_choice", _mode_index(self.base_rate_choice))
        weight = self.prior_weight
        if isinstance(weight, bool) or not isinstance(weight, numbers.Integral):
            raise TypeError(f"prior_weight must be an int, got {type(weight).__name__} {weight!r}")
        if not 0 <= weight <= PRIOR_WEIGHT_MAX:
            raise ValueError(f"prior_weight must lie in [0, {PRIOR_WEIGHT_MAX}], got {weight}")

    def __str__(self) -> str:
        """One line, every setting as name=value, the mode by its name: what the demo and the README print."""
        values = [f"{name}={getattr(self, name):g}" for name in ("conflict_threshold", "m", "r", "trust_restore_speed")]
        values.append(f"base_rate_choice={MODE_NAMES[self.mode]}")
        values.append(f"prior_weight={self.prior_weight}")
        return ", ".join(values)

    @property
    def mode(self) -> int:
        """``base_rate_choice`` as the combiner takes it: 0 ("prior") or 1 ("trust")."""
        return int(self.base_rate_choice)

    def combiner(self) -> opix_cpp.OPIX_cpp:
        """A new, empty ``OPIX_cpp`` with these settings."""
        return opix_cpp.OPIX_cpp(
            conflict_threshold=float(self.conflict_threshold),
            m=float(self.m),
            r=float(self.r),
            trust_restore_speed=float(self.trust_restore_speed),
            base_rate_choice=self.mode,
        )


class SettingsKeywords(TypedDict, total=False):
    """The fields of :class:`Settings` as keyword arguments (for type checkers)."""

    conflict_threshold: float
    m: float
    r: float
    trust_restore_speed: float
    base_rate_choice: BaseRateChoice
    prior_weight: int


SETTING_NAMES: tuple[str, ...] = tuple(field.name for field in fields(Settings))
DEFAULTS = Settings()


def settings_from(settings: Settings | None, overrides: dict[str, Any]) -> Settings:
    """``settings`` (or the defaults) with the keyword ``overrides`` applied, validated."""
    unknown = sorted(set(overrides) - set(SETTING_NAMES))
    if unknown:
        raise TypeError(f"unknown setting {unknown[0]!r}; the settings are {', '.join(SETTING_NAMES)}")
    if settings is None:
        return Settings(**overrides)
    if not isinstance(settings, Settings):
        raise TypeError(f"settings must be an opix.Settings, got {type(settings).__name__}")
    return replace(settings, **overrides) if overrides else settings
