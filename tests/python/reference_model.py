"""A float32 model of the combiner's batch evaluation, written for the tests.

Every quantity is a numpy.float32 and every arithmetic step rounds to float32
in the order the combiner performs it, so the probabilities, traces and trust
values it produces can be compared with the module's own using ==.  It also
writes the debugging printout, with the same printf formats, into a string.

The model knows nothing of the module: callers hand it plain numbers.
"""

from dataclasses import dataclass, field, replace

import numpy as np

F = np.float32
ZERO = F(0.0)
ONE = F(1.0)
HALF = F(0.5)
FLOW_START = F(0.49)
INT64_MIN = -(2**63)
OPINION_ERROR = "b, d, u, a must be in range [0;1] and b+d+u=1"

_TINY = float(np.finfo(np.float32).tiny)


def zero_or_subnormal(value):
    return abs(float(value)) < _TINY  # False for NaN


@dataclass
class Op:
    """An opinion: belief, disbelief, uncertainty, base rate."""

    b: np.float32 = ZERO
    d: np.float32 = ZERO
    u: np.float32 = ZERO
    a: np.float32 = ZERO

    @classmethod
    def of(cls, b, d, u, a=0.0):
        return cls(F(b), F(d), F(u), F(a))

    def copy(self):
        return replace(self)

    def fields(self):
        return (self.b, self.d, self.u, self.a)

    def projected_probability(self):
        return self.a * self.u + self.b

    def text(self):
        return "b = {:g}, d = {:g}, u = {:g}, a = {:g}\n".format(*(float(x) for x in self.fields()))

    def validate(self):
        in_range = all(ZERO <= x <= ONE for x in self.fields())
        if not (in_range and float(abs(((ONE - self.b) - self.d) - self.u)) <= 1e-6):
            raise ValueError(OPINION_ERROR)


# --- operators ---------------------------------------------------------------


def trust_discounting(x, trust_belief):
    b = trust_belief * x.b
    d = trust_belief * x.d
    return Op(b, d, (ONE - b) - d, x.a)


def modify_trust(trust, offset, out):
    adjustment = offset
    if offset > trust.b:
        adjustment = trust.b
    elif -trust.d > offset:
        adjustment = -trust.d
    if trust.u == ZERO:
        adjustment = F(float(adjustment) + 0.05)
        if adjustment > trust.b:
            adjustment = trust.b
    out.b = trust.b - adjustment
    out.d = trust.d + adjustment


def uncertainty_product(opinions, exception_index):
    product = ONE
    for i, opinion in enumerate(opinions):
        if i != exception_index:
            product = product * opinion.u
    return product


def average_fusion(opinions):
    n = len(opinions)
    dogmatic = [o for o in opinions if o.u == ZERO]
    if len(dogmatic) >= 2:
        # The 0/0 of the formula: the plain mean of the dogmatic beliefs.
        belief_sum = ZERO
        for o in dogmatic:
            belief_sum = belief_sum + o.b
        b = belief_sum / F(len(dogmatic))
        u = ZERO
    else:
        weighted = ZERO
        total = ZERO
        for i, o in enumerate(opinions):
            p = uncertainty_product(opinions, i)
            total = total + p
            weighted = weighted + p * o.b
        if zero_or_subnormal(total):
            # Underflowed products: sums of reciprocals in double.
            if dogmatic:
                b, u = dogmatic[0].b, ZERO
            else:
                reciprocal_sum = belief_sum = 0.0
                for o in opinions:
                    reciprocal_sum += 1.0 / float(o.u)
                    belief_sum += float(o.b) / float(o.u)
                b = F(belief_sum / reciprocal_sum)
                u = F(n / reciprocal_sum)
        else:
            b = weighted / total
            total2 = ZERO
            for j in range(n):
                total2 = total2 + uncertainty_product(opinions, j)
            u = (uncertainty_product(opinions, -1) * F(n)) / total2
    result = Op(b, abs((ONE - b) - u), u, ZERO)
    result.validate()
    return result


def fusion_weights(trust_beliefs):
    """The n + 1 weights of the weighted-sum way: one per model, then uncertainty."""
    t = [F(x) for x in trust_beliefs]
    n = len(t)
    certain = sum(1 for x in t if x == ONE)
    if certain >= 2:
        share = ONE / F(certain)
        weights = [share if x == ONE else ZERO for x in t]
    else:
        def exclusive_product(i, start):
            product = start
            for j in range(n):
                if j != i:
                    product = product * (ONE - t[j])
            return product

        denominator = ZERO
        for i in range(n):
            denominator = denominator + exclusive_product(i, ONE)
        if n and zero_or_subnormal(denominator):
            # Underflowed products: odds over the sum of reciprocals, in double.
            if certain == 1:
                weights = [ONE if x == ONE else ZERO for x in t]
            else:
                reciprocal_sum = 0.0
                for x in t:
                    reciprocal_sum += 1.0 / float(ONE - x)
                weights = [F((float(x) / float(ONE - x)) / reciprocal_sum) for x in t]
        else:
            weights = [exclusive_product(i, t[i]) / denominator for i in range(n)]
    running = ZERO
    for w in weights:
        running = running + w
    return weights + [ONE - running]


# --- models and combiner -----------------------------------------------------


@dataclass
class ReferenceModel:
    name: str
    trust: Op
    modified_trust: Op
    pclass_bonus: np.float32 = ZERO
    nclass_bonus: np.float32 = ZERO
    predictions: np.ndarray = None
    information: Op = field(default_factory=Op)
    discounted: Op = field(default_factory=Op)
    conflict: np.float32 = ZERO
    conflict_count: np.float32 = ZERO
    penalty: np.float32 = ZERO
    bonus: np.float32 = ZERO
    pcumulative_conflict: int = 0
    pconflict_TP: int = 0
    ncumulative_conflict: int = 0
    nconflict_TN: int = 0

    def discount(self):
        self.discounted = trust_discounting(self.information, self.modified_trust.b)


@dataclass
class FlowState:
    previous_prediction: np.float32
    conflicting_models: int
    conflict_counts: list
    bonuses: list
    penalties: list


class ReferenceCombiner:
    def __init__(self, conflict_threshold=0.15, m=0.5, r=1.0, trust_restore_speed=0.5, base_rate_choice=0):
        self.conflict_threshold = F(conflict_threshold)
        self.m = F(m)
        self.r = F(r)
        self.trust_restore_speed = F(trust_restore_speed)
        self.base_rate_choice = base_rate_choice
        self.enable_debugging = False
        self.multi_flow = False
        self.compare_to_true_labels = False
        self.id_list = None
        self.true_labels = None
        self.models = []
        self.reference = Op()
        self.final = Op()
        self.previous_prediction = ZERO
        self.previous_flow_id = INT64_MIN
        self.flow_states = {}
        self.conflicting_models = 0
        self.iteration = 0
        self.weights = []
        self.slm_dist_to_avg = []
        self.slm_uncertainty = []
        self.slm_penalties = []
        self.slm_weights = []
        self.printout = []

    # registry
    def add_model(self, model):
        self.models.append(model)
        self.flow_states.clear()

    def remove_model(self, name):
        self.models = [m for m in self.models if m.name != name]
        self.flow_states.clear()

    # output helpers
    def _printf(self, fmt, *args):
        self.printout.append(fmt % args)

    def _puts(self, text):
        self.printout.append(text + "\n")

    def take_printout(self):
        text = "".join(self.printout)
        self.printout.clear()
        return text

    # batches
    def predict_proba(self, out):
        self._run(len(out), lambda i, p: out.__setitem__(i, p))

    def predict(self, out):
        self._run(len(out), lambda i, p: out.__setitem__(i, 1 if p >= HALF else 0))

    def _run(self, samples, store):
        if samples:
            self._check_inputs(samples)
        self.reset_batch()
        self.iteration = 0
        with np.errstate(all="ignore"):
            while self.iteration < samples:
                store(self.iteration, self.evaluate_sample())
                self.iteration += 1

    def _check_inputs(self, samples):
        if not self.models:
            raise ValueError("no model is registered")
        for model in self.models:
            if model.predictions is None or len(model.predictions) < samples:
                raise ValueError(f"prediction_cache of model {model.name!r}")
        if self.multi_flow and (self.id_list is None or len(self.id_list) < samples):
            raise ValueError("id_list")
        if self.compare_to_true_labels and (self.true_labels is None or len(self.true_labels) < samples):
            raise ValueError("true_labels")
        for model in self.models:
            model.trust.validate()
            values = model.predictions[:samples]
            if not np.all((values >= 0) & (values <= 1)):
                raise ValueError(f"prediction_cache of model {model.name!r}")

    def reset_batch(self):
        n = len(self.models)
        self.conflicting_models = sum(1 for m in self.models if m.conflict_count != ZERO)
        self.weights = fusion_weights([m.trust.b for m in self.models])
        debugging = self.enable_debugging
        self.slm_dist_to_avg = [[] for _ in range(n)] if debugging else []
        self.slm_weights = [[] for _ in range(n + 1 if self.base_rate_choice == 0 else n)] if debugging else []
        self.slm_uncertainty = [[] for _ in range(n + 1)] if debugging else []
        self.slm_penalties = [[] for _ in range(n)] if debugging else []
        self.flow_states.clear()
        for m in self.models:
            m.pcumulative_conflict = m.pconflict_TP = m.ncumulative_conflict = m.nconflict_TN = 0

    def evaluate_sample(self):
        flow_id = int(self.id_list[self.iteration]) if self.multi_flow else None
        if self.enable_debugging:
            self._puts("-" * 44)
            self._printf("Iteration %d\n", self.iteration)
            if self.multi_flow:
                self._printf("Flow ID: %d \n", flow_id)
        if self.multi_flow:
            self.save_flow_state(self.previous_flow_id)
            self.load_flow_state(flow_id)
        self.compute_information_opinions()
        self.compute_reference_opinion()
        self.update_trust()
        probability = self.compute_final_opinion()
        if self.multi_flow:
            self.previous_flow_id = flow_id
        return probability

    # flows
    def save_flow_state(self, flow_id):
        self.flow_states[flow_id] = FlowState(
            self.previous_prediction,
            self.conflicting_models,
            [m.conflict_count for m in self.models],
            [m.bonus for m in self.models],
            [m.penalty for m in self.models],
        )

    def load_flow_state(self, flow_id):
        state = self.flow_states.get(flow_id)
        if state is None:
            self.reset_flow_state()
            return
        self.previous_prediction = state.previous_prediction
        self.conflicting_models = state.conflicting_models
        for i, m in enumerate(self.models):
            m.conflict_count = state.conflict_counts[i]
            m.bonus = state.bonuses[i]
            m.penalty = state.penalties[i]
            modify_trust(m.trust, m.penalty, m.modified_trust)

    def reset_flow_state(self):
        self.previous_prediction = FLOW_START
        self.set_base_rates(FLOW_START)
        for m in self.models:
            m.penalty = ZERO
            m.bonus = ZERO
            m.modified_trust = m.trust.copy()
            m.conflict = ZERO
            m.conflict_count = ZERO
        self.conflicting_models = 0

    # stages 1 and 2
    def most_trusted_model(self):
        best, result = F(-1.0), -1
        for i, m in enumerate(self.models):
            if m.modified_trust.b > best:
                best, result = m.modified_trust.b, i
        return result

    def set_base_rates(self, base_rate):
        for m in self.models:
            m.information.a = base_rate

    def compute_information_opinions(self):
        for m in self.models:
            p = F(m.predictions[self.iteration])
            m.information.b = p
            m.information.d = ONE - p
        if self.base_rate_choice == 1:
            picked = self.most_trusted_model()
            if picked >= 0:
                self.set_base_rates(self.models[picked].information.b)
        elif self.base_rate_choice == 0:
            self.set_base_rates(self.previous_prediction)
        if not self.enable_debugging:
            return
        for m in self.models:
            m.discount()
        self._puts("* Initialization")
        self._puts("Information opinions:")
        for m in self.models:
            self._printf("Model %s: ", m.name)
            self.printout.append(m.information.text())
        self._puts("\n* Before trust update")
        self._puts("Discounted information opinions:")
        for m in self.models:
            self._printf("Model %s: ", m.name)
            self.printout.append(m.discounted.text())

    def compute_reference_opinion(self):
        ref = self.reference
        if self.base_rate_choice == 0:
            ref.b = self.models[0].information.a
            ref.u = ZERO
            ref.d = ONE - ref.b
        elif self.base_rate_choice == 1:
            total = ZERO
            for m in self.models:
                total = total + m.information.b
            ref.u = ZERO
            ref.b = total / F(len(self.models))
            ref.d = ONE - ref.b
        if self.enable_debugging:
            self._printf("Reference opinion: ")
            self.printout.append(ref.text())
        for m in self.models:
            m.conflict = abs(m.information.b - ref.b)

    # stage 3
    def _count_penalty(self, count):
        return (count * self.m) / (count + self.r)

    def _label_is(self, value):
        return bool(self.true_labels[self.iteration]) == value

    def update_trust(self):
        average = ZERO
        for m in self.models:
            average = average + m.conflict
        average = average / F(len(self.models))

        for m in self.models:
            dist = abs(m.conflict - average)
            if dist > self.conflict_threshold:
                if m.conflict_count == ZERO:
                    self.conflicting_models += 1
                m.conflict_count = m.conflict_count + ONE
                base = self._count_penalty(m.conflict_count)
                if m.information.b >= HALF:
                    m.pcumulative_conflict += 1
                    if self.compare_to_true_labels and self._label_is(True):
                        m.pconflict_TP += 1
                    class_bonus = m.pclass_bonus
                else:
                    m.ncumulative_conflict += 1
                    if self.compare_to_true_labels and self._label_is(False):
                        m.nconflict_TN += 1
                    class_bonus = m.nclass_bonus
                m.penalty = base - class_bonus
                m.bonus = class_bonus
                modify_trust(m.trust, m.penalty, m.modified_trust)
                m.discount()
                continue
            if m.conflict_count == ZERO:
                continue
            if self.trust_restore_speed > m.conflict_count:
                m.conflict_count = m.conflict_count - m.conflict_count
            else:
                m.conflict_count = m.conflict_count - self.trust_restore_speed
            if m.conflict_count == ZERO:
                m.bonus = ZERO
                m.penalty = ZERO
                self.conflicting_models -= 1
            else:
                m.penalty = self._count_penalty(m.conflict_count) - m.bonus
            modify_trust(m.trust, m.penalty, m.modified_trust)
            m.discount()

        if not self.enable_debugging:
            return
        self._puts("* Conflict statistics")
        self._printf("Conflict:")
        for m in self.models:
            self._printf("%.3g ", float(m.conflict))
        self._printf("\nAverage conflict = %.3g\n", float(average))
        self._printf("Distance to average: ")
        for m in self.models:
            self._printf("%.3g ", float(m.conflict - average))
        self._puts("\n")
        for m in self.models:
            self._printf(
                "Model %s: Conflict count = %g, curr_penalty = %.3g, bonus = %.3g\n",
                m.name,
                float(m.conflict_count),
                float(self._count_penalty(m.conflict_count)),
                float(m.bonus),
            )
        self._puts("\n* After trust update")
        self._puts("Discounted information opinions:")
        for m in self.models:
            self._printf("Model %s: ", m.name)
            self.printout.append(m.discounted.text())
        for i, m in enumerate(self.models):
            self.slm_dist_to_avg[i].append(abs(m.conflict - average))
            self.slm_penalties[i].append(m.penalty)
            self.slm_uncertainty[i].append(m.discounted.u)

    # stage 4
    def compute_final_opinion(self):
        n = len(self.models)
        if self.conflicting_models != 0:
            for m in self.models:
                m.discount()
            self.final = average_fusion([m.discounted for m in self.models])
        else:
            s = ZERO
            for i, m in enumerate(self.models):
                s = s + m.information.b * self.weights[i]
            self.final.b = s
            self.final.u = self.weights[n]
            self.final.d = (ONE - s) - self.weights[n]
        final = self.final
        final.a = self.models[0].information.a
        self.previous_prediction = min(max(final.projected_probability(), ZERO), ONE)
        if not self.enable_debugging:
            return self.previous_prediction

        discounted = [m.discounted.copy() for m in self.models]
        self._puts("\n* Effective weights:")
        picked = self.most_trusted_model() if self.base_rate_choice == 1 else -1
        total = ZERO
        for i in range(n):
            total = total + uncertainty_product(discounted, i)
        for j, m in enumerate(self.models):
            weight = (uncertainty_product(discounted, j) * m.modified_trust.b) / total
            if j == picked:
                weight = weight + final.u
            self._printf("Model %s: %.3g\n", m.name, float(weight))
            self.slm_weights[j].append(weight)
        if self.base_rate_choice == 0:
            self._printf("Previous prediction: %.3g\n", float(final.u))
            self.slm_weights[n].append(final.u)
        self._printf("\n* Final opinion:")
        self.printout.append(final.text())
        self._printf("Base rate contribution = %.3g\n", float(final.a * final.u))
        self._printf("Class 1 Probability = %.3g\n", float(self.previous_prediction))
        self.slm_uncertainty[n].append(final.u)
        return self.previous_prediction
