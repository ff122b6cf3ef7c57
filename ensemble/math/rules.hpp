// The rules of a sample's evaluation, each written once and shared by every
// way a sample is evaluated: the stages, the quiet stretch (eight samples side
// by side) and the flow rows. Each rule is a pure function of its values,
// templated on their type: `float` for one sample, `Lanes` (lanes.hpp) for
// eight side by side, which apply the same IEEE operations lane by lane, so
// each lane has the bits of the scalar form.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "opinion/opinion.hpp"

namespace opix {

// The lane forms must be inlined into their callers, which may be built for
// AVX while the helpers are not: none is ever called across the two
// conventions. The scalar forms are inlined alike.
#define OPIX_RULE [[gnu::always_inline]] inline

// `value` in every lane.
template <class V>
OPIX_RULE V broadcast(float value) {
    return V{} + value;
}
// |value|; lanes.hpp gives the lanes' form.
template <class V>
V absolute(V value);
template <>
OPIX_RULE float absolute<float>(float value) {
    return std::fabs(value);
}
// std::max and std::min: a unless b is larger (smaller).
template <class V>
OPIX_RULE V maximum(V a, V b) {
    return a < b ? b : a;
}
template <class V>
OPIX_RULE V minimum(V a, V b) {
    return b < a ? b : a;
}

// Rounding can carry a projected probability a hair past 0 or 1; a returned
// probability never goes there. As std::clamp(value, 0, 1), NaN included.
template <class V>
OPIX_RULE V clamp_probability(V value) {
    return minimum(maximum(value, broadcast<V>(0.0f)), broadcast<V>(1.0f));
}

// The penalty of a conflict count: grows with the count and saturates at m;
// half of m at count r.
template <class V>
OPIX_RULE V count_penalty(V conflict_count, float m, float r) {
    return (conflict_count * m) / (conflict_count + r);
}

// A conflict count after a sample in which its model agrees: the restore speed
// off it, or all of it when less is left.
template <class V>
OPIX_RULE V restored_count(V conflict_count, float trust_restore_speed) {
    return trust_restore_speed > conflict_count ? conflict_count - conflict_count
                                                : conflict_count - trust_restore_speed;
}

// Stage 3's modified trust of a member, in out.b and out.d: what its penalty
// makes of its trust (modify_trust). A penalty of +0 (not -0) makes its rest
// trust, worked out once per batch: most members carry none.
OPIX_RULE void modified_trust_of(const Opinion& trust, float penalty, const Opinion& rest_trust, Opinion& out) {
    if (std::bit_cast<std::uint32_t>(penalty) == 0) {
        out.b = rest_trust.b;
        out.d = rest_trust.d;
        return;
    }
    modify_trust(trust, penalty, out);
}

// Stage 1's information opinion of a model from its class-1 probability p:
// belief p, disbelief 1 - p, no uncertainty; in place, its base rate stays.
OPIX_RULE void set_information_belief(Opinion& information, float p) {
    information.b = p;
    information.d = 1.0f - p;
}
OPIX_RULE Opinion information_opinion(float p, float base_rate) {
    Opinion information;
    set_information_belief(information, p);
    information.a = base_rate;
    return information;
}

// Stage 3's trust step of one model, on its conflict count, bonus and penalty,
// in its two halves. A model in conflict counts one more conflict and takes
// the penalty of its count less `class_bonus`, the bonus of the side it took,
// which it keeps. `conflicting` follows the models with a count.
OPIX_RULE void count_conflict(float class_bonus, float m, float r, float& conflict_count, float& bonus, float& penalty,
                              std::int32_t& conflicting) {
    if (conflict_count == 0.0f) conflicting += 1;
    conflict_count = conflict_count + 1.0f;
    penalty = count_penalty(conflict_count, m, r) - class_bonus;
    bonus = class_bonus;
}
// A model that agrees has its count restored and keeps its bonus off the
// count's penalty until the count ends, when bonus and penalty go back to 0.
// Returns whether the model had a count (its trust moves then); one without
// keeps everything.
OPIX_RULE bool restore_agreeing(float m, float r, float trust_restore_speed, float& conflict_count, float& bonus,
                                float& penalty, std::int32_t& conflicting) {
    if (conflict_count == 0.0f) return false;
    conflict_count = restored_count(conflict_count, trust_restore_speed);
    if (conflict_count == 0.0f) {
        bonus = 0.0f;
        penalty = 0.0f;
        conflicting -= 1;
    } else {
        penalty = count_penalty(conflict_count, m, r) - bonus;
    }
    return true;
}
// The whole step; returns whether the penalty was set.
OPIX_RULE bool trust_step(bool in_conflict, float class_bonus, float m, float r, float trust_restore_speed,
                          float& conflict_count, float& bonus, float& penalty, std::int32_t& conflicting) {
    if (in_conflict) {
        count_conflict(class_bonus, m, r, conflict_count, bonus, penalty, conflicting);
        return true;
    }
    return restore_agreeing(m, r, trust_restore_speed, conflict_count, bonus, penalty, conflicting);
}

// Whether a sample that puts no model in conflict ends every conflict count
// left (`count(i)` of the n models), and with it the last of the
// `conflicting` models: its result is then a quiet sample's. `ending` gets
// one bit per model whose count ends (of the first 32).
template <class Count>
OPIX_RULE bool counts_all_end(std::size_t n, Count count, float trust_restore_speed, std::int32_t conflicting,
                              std::uint32_t& ending) {
    ending = 0;
    std::int32_t counting = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float conflict_count = count(i);
        if (conflict_count == 0.0f) continue;
        if (restored_count(conflict_count, trust_restore_speed) != 0.0f) return false;
        if (i < 32) ending |= std::uint32_t{1} << i;
        ++counting;
    }
    return counting == conflicting;
}

// Stage 2's reference opinion: dogmatic, with the reference belief.
OPIX_RULE void set_reference_opinion(Opinion& reference, float belief) {
    reference.b = belief;
    reference.u = 0.0f;
    reference.d = 1.0f - reference.b;
}

// Stage 2's reference belief in mode 1: the models' mean belief, summed in
// model order.
template <class V, class Belief>
OPIX_RULE V mean_belief(std::size_t n, Belief belief, float models_count) {
    V sum = broadcast<V>(0.0f) + belief(0);
    for (std::size_t i = 1; i < n; ++i) sum = sum + belief(i);
    return sum / models_count;
}

// Stage 4's weighted sum of the beliefs by the batch's fusion weights, in
// model order: its first term, then each next one added. A loop that works
// out something else model by model beside the sum (the quiet stretch's
// spread test) adds its terms with the same two.
template <class V>
OPIX_RULE V first_weighted(V belief, float weight) {
    return broadcast<V>(0.0f) + belief * weight;
}
template <class V>
OPIX_RULE V add_weighted(V sum, V belief, float weight) {
    return sum + belief * weight;
}
template <class V, class Belief>
OPIX_RULE V weighted_sum(std::size_t n, Belief belief, const float* weights) {
    V sum = first_weighted<V>(belief(0), weights[0]);
    for (std::size_t i = 1; i < n; ++i) sum = add_weighted<V>(sum, belief(i), weights[i]);
    return sum;
}

// Stage 4 while no model is in conflict: the final opinion from the weighted
// sum, the prior's share of the fusion weights as its uncertainty, and the
// sample's base rate; its projected probability, before the clamp.
OPIX_RULE Opinion quiet_final_opinion(float weighted_sum, float uncertainty, float base_rate) {
    Opinion final;
    final.b = weighted_sum;
    final.u = uncertainty;
    final.d = (1.0f - weighted_sum) - uncertainty;
    final.a = base_rate;
    return final;
}
template <class V>
OPIX_RULE V quiet_projection(V base_rate, float uncertainty, V weighted_sum) {
    return base_rate * uncertainty + weighted_sum;
}

// Stage 2's conflict of a model: the distance of its information belief from
// the reference belief.
template <class V>
OPIX_RULE V conflict_of(V belief, V reference) {
    return absolute(belief - reference);
}

// How far a model's conflict (its distance from the reference belief) lies
// from the models' average conflict; the debugging traces keep it.
template <class V>
OPIX_RULE V distance_from_average(V conflict, V average) {
    return absolute(conflict - average);
}

// Stage 3's conflict test of one model: its conflict departs from the models'
// average conflict by more than the threshold.
template <class V>
OPIX_RULE auto model_in_conflict(V conflict, V average, V threshold) {
    return distance_from_average(conflict, average) > threshold;
}

// The same test for every model of a sample at once: whether any model is in
// conflict, from the models' probabilities `probability(i)` and the reference.
// Rounding keeps the order of what it rounds (x - a rounded grows with x) and
// is symmetric (a - x rounded is -(x - a rounded)), so the largest of the
// models' |conflict - average| is either (largest conflict - average) or
// (average - smallest conflict), rounded: some model is in conflict by
// model_in_conflict exactly when one of those two exceeds the threshold. The
// conflicts and their average are summed in model order, as stage 2 does.
template <class V, class Probability>
OPIX_RULE auto any_in_conflict(std::size_t n, Probability probability, V reference, V threshold, float models_count) {
    V conflict = conflict_of(probability(0), reference);
    V average = broadcast<V>(0.0f) + conflict;
    V largest = conflict;
    V smallest = conflict;
    for (std::size_t i = 1; i < n; ++i) {
        conflict = conflict_of(probability(i), reference);
        average = average + conflict;
        largest = maximum(largest, conflict);
        smallest = minimum(smallest, conflict);
    }
    average = average / models_count;
    return ((largest - average) > threshold) | ((average - smallest) > threshold);
}

// The conflicts of models whose probabilities lie within w of each other lie
// within w of each other too, whatever the reference, and so within w of
// their average: such a sample puts no model in conflict when w is at most
// the threshold. Probabilities and reference lie in [0, 1], so rounding moves
// a conflict by at most one unit of 2^-24 and their average by at most n + 1;
// the spread allowed stays below the threshold by many times that, and by a
// share of the threshold itself. -1 (no sample) when the threshold leaves no
// room, or is NaN.
inline float quiet_spread(float conflict_threshold, std::size_t n) {
    const double limit =
        static_cast<double>(conflict_threshold) * (1.0 - 0x1p-20) - static_cast<double>(n + 8) * 0x1p-20;
    return limit > 0.0 ? static_cast<float>(limit) : -1.0f;
}

}  // namespace opix
