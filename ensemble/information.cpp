// Stages 1 and 2 of a sample: every model's information opinion with one
// common base rate, then the reference opinion and each model's conflict.
#include <cmath>

#include "ensemble/opix.hpp"
#include "support/vector_clones.hpp"

namespace opix {

namespace {

// The first of `count` entries with the largest belief above -1; -1 when
// there is none. A NaN belief never wins.
template <class Belief>
std::int32_t first_most_trusted(std::int32_t count, Belief belief) {
    float best = -1.0f;
    std::int32_t result = -1;
    for (std::int32_t i = 0; i < count; ++i) {
        const float value = belief(static_cast<std::size_t>(i));
        if (value > best) {  // first wins a tie
            best = value;
            result = i;
        }
    }
    return result;
}

}  // namespace

std::int32_t OPIX::most_trusted_model() const {
    // At rest every modified trust is the rest trust, whose pick is known.
    if (rest_.members_at_rest()) return rest_.rest_pick();
    return first_most_trusted(nb_of_classifiers, [&](std::size_t i) { return member(i).modified_trust.b; });
}

std::int32_t OPIX::most_trusted_at_rest() const {
    return first_most_trusted(nb_of_classifiers, [&](std::size_t i) { return rest_trust_[member_of_[i]].b; });
}

void OPIX::set_base_rates(float base_rate) {
    for (std::int32_t i = 0; i < nb_of_classifiers; ++i)
        member(static_cast<std::size_t>(i)).information_opinion.a = base_rate;
}

template <class Count>
OPIX_VECTOR_CLONES float OPIX::compute_information_opinions(Count n, std::size_t sample) {
    // The common base rate is known before the opinions are loaded: the
    // previous prediction, or the class-1 probability of the model trusted
    // most before this sample's trust update. With no model to pick (every
    // modified belief NaN or <= -1), and in other modes, the base rates stay.
    bool new_base_rate = settings_.base_rate_choice == base_rate_prior;
    float base_rate = previous_prediction;
    if (settings_.base_rate_choice == base_rate_trust) {
        const std::int32_t picked = most_trusted_model();
        new_base_rate = picked >= 0;
        if (new_base_rate) base_rate = prediction_rows_[static_cast<std::size_t>(picked)][sample];
    }

    // What a quiet sample before this one would have left in the members is
    // written here anew (and the conflicts in stage 2), base rates included
    // unless they stay: those are written first.
    if (unsettled_ && !new_base_rate) set_base_rates(unsettled_->base_rate);
    unsettled_.reset();

    for (std::size_t i = 0; i < n; ++i) {
        MemberState& model = member(n, i);
        set_information_belief(model.information_opinion, prediction_rows_[i][sample]);
        if (new_base_rate) model.information_opinion.a = base_rate;
    }
    return new_base_rate ? base_rate : member(n, 0).information_opinion.a;
}

template <class Count>
OPIX_VECTOR_CLONES float OPIX::compute_reference_opinion(Count n, float base_rate) {
    if (settings_.base_rate_choice == base_rate_prior) {
        set_reference_opinion(reference_opinion, base_rate);
    } else if (settings_.base_rate_choice == base_rate_trust) {
        const auto belief = [&](std::size_t i)
                                __attribute__((always_inline)) { return member(n, i).information_opinion.b; };
        set_reference_opinion(reference_opinion, mean_belief<float>(n, belief, static_cast<float>(n)));
    }

    // The conflicts go to the members, and their average straight on to the
    // trust update: read back from the members, it would wait for the stores.
    const float reference = reference_opinion.b;
    float average = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        MemberState& model = member(n, i);
        model.conflict = conflict_of(model.information_opinion.b, reference);
        average = average + model.conflict;
    }
    return average / static_cast<float>(n);
}

#define OPIX_INSTANTIATE(Count)                                                     \
    template float OPIX::compute_information_opinions(Count n, std::size_t sample); \
    template float OPIX::compute_reference_opinion(Count n, float base_rate);
OPIX_FOR_EACH_MODEL_COUNT(OPIX_INSTANTIATE)

}  // namespace opix
