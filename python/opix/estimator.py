"""A scikit-learn classifier that combines already-trained binary classifiers
with opix_cpp (needs scikit-learn: ``pip install 'opix_cpp[sklearn]'``)."""

from __future__ import annotations

import copy
from collections.abc import Sequence
from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray

try:
    from sklearn.base import BaseEstimator, ClassifierMixin, clone
    from sklearn.exceptions import NotFittedError
    from sklearn.metrics import matthews_corrcoef
    from sklearn.utils import InputTags, get_tags
    from sklearn.utils.multiclass import check_classification_targets, type_of_target
    from sklearn.utils.validation import check_consistent_length, check_is_fitted, column_or_1d, validate_data
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        "opix.estimator needs scikit-learn 1.6 or newer; install it with: pip install 'opix_cpp[sklearn]'"
    ) from error

import opix_cpp

from ._combine import combine, label_of
from ._settings import DEFAULTS, SETTING_NAMES, BaseRateChoice, Settings

__all__ = ["OpixClassifier"]

Member = Any | tuple[str, Any]


def _input_tags(member: Any) -> Any:
    try:
        return get_tags(member).input_tags
    except AttributeError:  # not a scikit-learn estimator: assume the defaults
        return InputTags()


# scikit-learn carries no type information, so its bases are Any to mypy, which refuses a subclass of Any.
class OpixClassifier(ClassifierMixin, BaseEstimator):  # type: ignore[misc]
    """Combines the class-1 probabilities of already-trained binary classifiers.

    The members are not trained here: ``fit(X_val, y_val)`` only measures
    each member's Matthews correlation coefficient (MCC) on that data and
    turns it into the member's trust; ``predict_proba`` then lets an
    ``opix_cpp.OPIX_cpp`` combine the members' class-1 probabilities,
    sample by sample in the order of the rows.

    Parameters
    ----------
    estimators : list of classifiers or of (name, classifier) pairs
        The fitted members. Each needs ``predict_proba`` giving two columns;
        a member that has ``classes_`` must have been trained on the labels
        that ``fit`` sees. Members without ``classes_`` are read by position:
        column 1 is the probability of the larger label. Unnamed members are
        named after their class in lower case (numbered when repeated).
        ``clone`` keeps the very same member objects (they are never
        refitted), so a cloned ``OpixClassifier`` is ready to ``fit``.
    negative_mcc : {"clip", "flip"}, default="clip"
        What a member worse than chance (MCC below 0) becomes. "clip": its
        MCC counts as 0, so its trust has no belief (disbelief and the
        prior's uncertainty only) and its probabilities no longer move the
        result. "flip": the member is read inverted: its class-1
        probability p becomes 1 - p, and its trust comes from -MCC.
    prior_weight : int, default=2
        ``w`` of ``BSL_SM_cpp.trust_from_mcc``: the weight of the prior
        uncertainty against 100 units of evidence. Used by ``fit``.
    conflict_threshold, m, r, trust_restore_speed, base_rate_choice
        The combiner's settings, with the defaults of ``OPIX_cpp()``
        (``conflict_threshold=0.15, m=0.5, r=5.0, trust_restore_speed=0.5,
        base_rate_choice=0``); they are read when predicting.
        ``base_rate_choice`` may also be "prior" (0) or "trust" (1). All of
        them, ``prior_weight`` included, are checked as :class:`opix.Settings`
        checks them, by ``fit`` and ``predict``.

    Attributes
    ----------
    classes_ : ndarray of shape (2,)
        The two labels seen by ``fit``; ``classes_[1]`` is class 1.
    member_names_ : list of str
        The members' names, in order.
    mcc_ : ndarray of shape (n_members,)
        Each member's MCC on the data given to ``fit`` (its class-1
        probability thresholded at 0.5), before ``negative_mcc`` applies.
    flipped_ : ndarray of shape (n_members,), bool
        The members read inverted (only with ``negative_mcc="flip"``).
    trust_ : ndarray of shape (n_members, 3)
        Each member's trust opinion (b, d, u), in float32 values.
    n_features_in_, feature_names_in_
        As usual, when ``X`` tells them; ``X`` itself reaches the members
        unchanged.

    Notes
    -----
    The combiner is sequential: a sample's probability depends on the
    samples before it in the same call (trust penalties and their recovery,
    and in the "prior" mode the previous result as base rate). Each call of
    ``predict_proba`` or ``predict`` starts afresh, so the result for a row
    depends on which rows come with it and in which order. ``predict``
    gives ``classes_[1]`` where the probability is at least 0.5, as
    ``OPIX_cpp.predict`` does.
    """

    def __init__(
        self,
        estimators: Sequence[Member],
        *,
        negative_mcc: Literal["clip", "flip"] = "clip",
        # The defaults of opix.Settings, which checks these values.
        prior_weight: int = DEFAULTS.prior_weight,
        conflict_threshold: float = DEFAULTS.conflict_threshold,
        m: float = DEFAULTS.m,
        r: float = DEFAULTS.r,
        trust_restore_speed: float = DEFAULTS.trust_restore_speed,
        base_rate_choice: BaseRateChoice = DEFAULTS.base_rate_choice,
    ) -> None:
        self.estimators = estimators
        self.negative_mcc = negative_mcc
        self.prior_weight = prior_weight
        self.conflict_threshold = conflict_threshold
        self.m = m
        self.r = r
        self.trust_restore_speed = trust_restore_speed
        self.base_rate_choice = base_rate_choice

    def __sklearn_clone__(self) -> OpixClassifier:
        # The members are trained already and only read here: a clone shares
        # them instead of holding unfitted copies.
        params = self.get_params(deep=False)
        members = params.pop("estimators")
        cloned = type(self)(estimators=copy.copy(members), **{k: clone(v, safe=False) for k, v in params.items()})
        if hasattr(self, "_metadata_request"):
            cloned._metadata_request = copy.deepcopy(self._metadata_request)
        return cloned

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_class = False
        # X goes to the members unchanged: it may be what all of them accept.
        members = [member[1] if isinstance(member, tuple) else member for member in self._member_list()]
        if members:
            member_tags = [_input_tags(member) for member in members]
            tags.input_tags.allow_nan = all(t.allow_nan for t in member_tags)
            tags.input_tags.sparse = all(t.sparse for t in member_tags)
        return tags

    def _member_list(self) -> list[Any]:
        """The members as given; nothing when ``estimators`` is not a list of them."""
        estimators = self.estimators
        if isinstance(estimators, (str, bytes)) or not isinstance(estimators, Sequence):
            return []
        return list(estimators)

    def _named_members(self) -> list[tuple[str, Any]]:
        members = self._member_list()
        if not members:
            if isinstance(self.estimators, Sequence) and not isinstance(self.estimators, (str, bytes)):
                raise ValueError("estimators must hold at least one fitted classifier")
            raise TypeError("estimators must be a list of fitted classifiers or of (name, classifier) pairs")
        named: list[tuple[str, Any]] = []
        counts: dict[str, int] = {}
        for member in members:
            if isinstance(member, tuple) and len(member) == 2 and isinstance(member[0], str):
                named.append(member)
                continue
            base = type(member).__name__.lower()
            counts[base] = counts.get(base, 0) + 1
            named.append((base if counts[base] == 1 else f"{base}-{counts[base]}", member))
        names = [name for name, _ in named]
        repeated = sorted({name for name in names if names.count(name) > 1})
        if repeated:
            raise ValueError(f"member names must be unique; repeated: {', '.join(repeated)}")
        for name, member in named:
            if not callable(getattr(member, "predict_proba", None)):
                raise TypeError(f"member {name!r} ({type(member).__name__}) has no predict_proba")
        return named

    def _class1_probabilities(
        self, X: Any, members: list[tuple[str, Any]], classes: NDArray[Any]
    ) -> list[NDArray[np.floating[Any]]]:
        rows = []
        for name, member in members:
            member_classes = getattr(member, "classes_", None)
            column = 1
            if member_classes is not None:
                member_classes = np.asarray(member_classes)
                if len(member_classes) != 2 or set(member_classes.tolist()) != set(classes.tolist()):
                    raise ValueError(
                        f"member {name!r} was trained on the classes {member_classes.tolist()}, "
                        f"but y holds {classes.tolist()}"
                    )
                column = int(np.flatnonzero(member_classes == classes[1])[0])
            try:
                proba = np.asarray(member.predict_proba(X))
            except NotFittedError as error:
                raise NotFittedError(
                    f"member {name!r} is not fitted: OpixClassifier combines classifiers that are trained already"
                ) from error
            if proba.ndim != 2 or proba.shape[1] != 2:
                raise ValueError(f"member {name!r} is not a binary classifier: predict_proba gave shape {proba.shape}")
            rows.append(proba[:, column])
        return rows

    def _settings(self) -> Settings:
        """The parameters checked: ``negative_mcc`` here, the rest by :class:`opix.Settings`."""
        if self.negative_mcc not in ("clip", "flip"):
            raise ValueError(f"negative_mcc must be 'clip' or 'flip', got {self.negative_mcc!r}")
        return Settings(**{name: getattr(self, name) for name in SETTING_NAMES})

    def fit(self, X: Any, y: ArrayLike) -> OpixClassifier:
        """Derive each member's trust from its MCC on (X, y).

        ``X`` is handed to the members as it is; ``y`` must hold exactly two
        labels.
        """
        settings = self._settings()
        validate_data(self, X, y, skip_check_array=True)
        y = column_or_1d(y, warn=True)
        check_consistent_length(X, y)
        check_classification_targets(y)
        target = type_of_target(y, input_name="y")
        if target != "binary":
            raise ValueError(f"Only binary classification is supported. The type of the target is {target}.")
        classes = np.unique(y)
        if len(classes) != 2:
            raise ValueError(f"y must hold 2 classes, got 1 class: {classes.tolist()}")
        members = self._named_members()
        rows = self._class1_probabilities(X, members, classes)
        positive = y == classes[1]
        mcc = np.array([matthews_corrcoef(positive, row >= 0.5) for row in rows], dtype=np.float64)
        flipped = (mcc < 0) if self.negative_mcc == "flip" else np.zeros(len(mcc), dtype=bool)
        used = np.where(flipped, -mcc, np.maximum(mcc, 0.0))

        trust = np.empty((len(members), 3), dtype=np.float32)
        for index, value in enumerate(used):
            model = opix_cpp.BSL_SM_cpp()
            model.trust_from_mcc(float(value), settings.prior_weight)
            trust[index] = (model.trust.b, model.trust.d, model.trust.u)

        self.classes_ = classes
        self.member_names_ = [name for name, _ in members]
        self.mcc_ = mcc
        self.flipped_ = flipped
        self.trust_ = trust
        return self

    def _combined(self, X: Any) -> NDArray[np.float32]:
        check_is_fitted(self)
        settings = self._settings()
        if len(getattr(X, "shape", ())) == 1 and hasattr(self, "n_features_in_"):
            raise ValueError(
                "Expected a 2-D X with one row per sample, got a 1-D array. Reshape your data either using "
                "array.reshape(-1, 1) if your data has a single feature or array.reshape(1, -1) if it contains "
                "a single sample."
            )
        validate_data(self, X, reset=False, skip_check_array=True)
        members = self._named_members()
        if [name for name, _ in members] != self.member_names_:
            raise ValueError("estimators changed since fit; fit again")
        rows = self._class1_probabilities(X, members, self.classes_)
        rows = [1.0 - row if flip else row for row, flip in zip(rows, self.flipped_)]
        return combine(
            rows,
            [opix_cpp.Opinion(float(b), float(d), float(u)) for b, d, u in self.trust_],
            names=self.member_names_,
            settings=settings,
        )

    def predict_proba(self, X: Any) -> NDArray[np.float64]:
        """Probabilities of ``classes_[0]`` and ``classes_[1]``, shape (n_samples, 2)."""
        probability = self._combined(X).astype(np.float64)
        return np.column_stack([1.0 - probability, probability])

    def predict(self, X: Any) -> NDArray[Any]:
        """``classes_[1]`` where the combined probability is at least 0.5, else ``classes_[0]``."""
        is_class1 = label_of(self._combined(X))
        return self.classes_[is_class1.astype(np.intp)]
