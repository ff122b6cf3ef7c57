// The debugging printout of a sample and its traces, which the per-sample
// path writes and records part by part after each stage. Both only read what
// the stages left, except where noted.
#include <cstdio>

#include "ensemble/opix.hpp"
#include "support/print.hpp"

namespace opix {

void OPIX::print_sample_start(std::size_t sample, bool flows, std::int64_t flow_id) const {
    std::puts("--------------------------------------------");
    print_message("Iteration %zu\n", sample);
    if (flows) print_message("Flow ID: %lld \n", static_cast<long long>(flow_id));
}

// The discounted opinions shown here are those of the trust before the
// update; they stay in the members for the models that the update leaves
// alone, and so reach the effective weights.
void OPIX::print_information_opinions() {
    const std::size_t n = models.size();
    for (std::size_t i = 0; i < n; ++i) member(i).discount_information_opinion();
    std::puts("* Initialization");
    std::puts("Information opinions:");
    for (std::size_t i = 0; i < n; ++i) {
        print_message("Model %s: ", models[i]->name.c_str());
        member(i).information_opinion.print_opinion();
    }
    std::puts("\n* Before trust update");
    std::puts("Discounted information opinions:");
    for (std::size_t i = 0; i < n; ++i) {
        print_message("Model %s: ", models[i]->name.c_str());
        member(i).discounted_opinion.print_opinion();
    }
}

void OPIX::print_reference_opinion() const {
    print_message("Reference opinion: ");
    reference_opinion.print_opinion();
}

void OPIX::print_trust_update(float average) const {
    const std::size_t n = models.size();
    std::puts("* Conflict statistics");
    print_message("Conflict:");
    for (std::size_t i = 0; i < n; ++i) print_message("%.3g ", static_cast<double>(member(i).conflict));
    print_message("\nAverage conflict = %.3g\n", static_cast<double>(average));
    print_message("Distance to average: ");
    for (std::size_t i = 0; i < n; ++i) print_message("%.3g ", static_cast<double>(member(i).conflict - average));
    std::puts("\n");
    for (std::size_t i = 0; i < n; ++i) {
        const MemberState& model = member(i);
        print_message("Model %s: Conflict count = %g, curr_penalty = %.3g, bonus = %.3g\n", models[i]->name.c_str(),
                      static_cast<double>(model.conflict_count),
                      static_cast<double>(count_penalty(model.conflict_count, settings_.m, settings_.r)),
                      static_cast<double>(model.bonus));
    }
    std::puts("\n* After trust update");
    std::puts("Discounted information opinions:");
    for (std::size_t i = 0; i < n; ++i) {
        print_message("Model %s: ", models[i]->name.c_str());
        member(i).discounted_opinion.print_opinion();
    }
}

// The share of the final opinion that each model's discounted opinion holds
// (the most trusted model in mode 1 also takes the base rate's share), kept
// for the traces; the fused list is brought up to date with the members.
void OPIX::print_final_opinion() {
    const std::size_t n = models.size();
    gather_discounted_opinions();
    std::puts("\n* Effective weights:");
    const std::int32_t picked = settings_.base_rate_choice == base_rate_trust ? most_trusted_model() : -1;
    float total = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
        total = total + uncertainty_product(discounted_opinions, static_cast<std::int64_t>(i));
    effective_weights_.clear();
    for (std::size_t j = 0; j < n; ++j) {
        float weight =
            (uncertainty_product(discounted_opinions, static_cast<std::int64_t>(j)) * member(j).modified_trust.b) /
            total;
        if (static_cast<std::int64_t>(j) == picked) weight = weight + final_opinion.u;
        print_message("Model %s: %.3g\n", models[j]->name.c_str(), static_cast<double>(weight));
        effective_weights_.push_back(weight);
    }
    if (settings_.base_rate_choice == base_rate_prior)
        print_message("Previous prediction: %.3g\n", static_cast<double>(final_opinion.u));
    print_message("\n* Final opinion:");
    final_opinion.print_opinion();
    print_message("Base rate contribution = %.3g\n", static_cast<double>(final_opinion.a * final_opinion.u));
    print_message("Class 1 Probability = %.3g\n", static_cast<double>(previous_prediction));
}

// The traces of stage 3 are recorded before stage 4 runs, so that a sample
// whose fusion fails still leaves them.
void OPIX::record_trust_update(float average) {
    for (std::size_t i = 0; i < models.size(); ++i) {
        const MemberState& model = member(i);
        append_trace(slm_dist_to_avg, i, distance_from_average(model.conflict, average));
        append_trace(slm_penalties, i, model.penalty);
        append_trace(slm_uncertainty, i, model.discounted_opinion.u);
    }
}

void OPIX::record_final_opinion() {
    const std::size_t n = models.size();
    for (std::size_t i = 0; i < n; ++i) append_trace(slm_weights, i, effective_weights_[i]);
    if (settings_.base_rate_choice == base_rate_prior) append_trace(slm_weights, n, final_opinion.u);
    append_trace(slm_uncertainty, n, final_opinion.u);
}

}  // namespace opix
