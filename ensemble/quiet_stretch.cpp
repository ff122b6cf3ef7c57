// The quiet stretch: while no model is in conflict, a sample changes no trust,
// no count and no penalty, and its final opinion is the weighted sum of the
// batch's fusion weights. Such samples are evaluated here straight from the
// prediction arrays, with the same float32 operations in the same order as the
// four stages would do them, so with the same bits; the models and the
// combiner are brought up to date once, from the last sample of the stretch.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "ensemble/opix.hpp"

namespace opix {

// Mode 1 also needs a most trusted model, which the evaluation looks for
// (without one, it leaves the sample to the plain path).
bool OPIX::quiet_sample_applies() const {
    return conflicting_models == 0 && !enable_debugging && !models_repeated_ &&
           (base_rate_choice == base_rate_prior || base_rate_choice == base_rate_trust);
}

// With flows, neighbouring samples may belong to different flows, so a
// stretch is one sample long and taken after its flow's state is loaded.
bool OPIX::quiet_stretch_applies() const { return !multi_flow && quiet_sample_applies(); }

// The samples of a block are worked on side by side, one model at a time, so
// that the compiler can vectorise across samples; each sample still sees its
// models' terms added in model order, so its sums have the plain path's bits.
OPIX_VECTOR_CLONES std::size_t OPIX::evaluate_quiet_samples(std::size_t first, std::size_t count, float* out) {
    const std::size_t n = models.size();
    const float models_count = static_cast<float>(nb_of_classifiers);
    const float uncertainty = fusion_weights[n];
    // Trust does not move in a quiet stretch, so neither does the most trusted model.
    const std::int32_t picked = base_rate_choice == base_rate_trust ? most_trusted_model() : -1;
    if (base_rate_choice == base_rate_trust && picked < 0) return 0;
    count = std::min(count, quiet_block);
    const auto row = [&](std::size_t model) { return batch_.predictions[model].data + first; };

    // Stage 4's weighted sum, which the mode-0 chain below needs first. The
    // arrays start as 0 + the first model's term, as the sums of the plain
    // path do, rather than zeroed first.
    float weighted_sum[quiet_block];
    for (std::size_t k = 0; k < count; ++k) weighted_sum[k] = 0.0f + row(0)[k] * fusion_weights[0];
    for (std::size_t i = 1; i < n; ++i) {
        const float* p = row(i);
        const float w = fusion_weights[i];
        for (std::size_t k = 0; k < count; ++k) weighted_sum[k] = weighted_sum[k] + p[k] * w;
    }

    // Stages 1 and 2: the base rate and the reference belief; the probability,
    // written to `out`.
    const float* base_rate = nullptr;
    const float* reference = nullptr;
    float chain[quiet_block + 1];
    float mean[quiet_block];
    if (picked < 0) {
        // The previous probability is the base rate and the reference: a
        // chain, the one part that cannot run across samples; chain[k] is
        // sample k's base rate and chain[k + 1] its probability. The clamp is
        // left out of the chain, and the block done again with it only when a
        // probability left [0, 1], the one case where the clamp changes a bit.
        float previous = previous_prediction;
        chain[0] = previous;
        for (std::size_t k = 0; k < count; ++k) {
            previous = previous * uncertainty + weighted_sum[k];
            chain[k + 1] = previous;
        }
        int outside = 0;
        for (std::size_t k = 1; k <= count; ++k) outside += !((chain[k] >= 0.0f) & (chain[k] <= 1.0f));
        if (outside != 0) {
            previous = previous_prediction;
            for (std::size_t k = 0; k < count; ++k) {
                previous = clamp_probability(previous * uncertainty + weighted_sum[k]);
                chain[k + 1] = previous;
            }
        }
        base_rate = chain;
        reference = chain;
    } else {
        const float* picked_row = row(static_cast<std::size_t>(picked));
        for (std::size_t k = 0; k < count; ++k) mean[k] = 0.0f + row(0)[k];
        for (std::size_t i = 1; i < n; ++i) {
            const float* p = row(i);
            for (std::size_t k = 0; k < count; ++k) mean[k] = mean[k] + p[k];
        }
        for (std::size_t k = 0; k < count; ++k) {
            mean[k] = mean[k] / models_count;
            const float base_share = picked_row[k] * uncertainty;
            out[k] = clamp_probability(base_share + weighted_sum[k]);
        }
        base_rate = picked_row;
        reference = mean;
    }

    // Stage 3's conflict test; the first sample with a model in conflict ends
    // the stretch (the probabilities computed past it are dropped).
    float average[quiet_block];
    for (std::size_t k = 0; k < count; ++k) average[k] = 0.0f + std::fabs(row(0)[k] - reference[k]);
    for (std::size_t i = 1; i < n; ++i) {
        const float* p = row(i);
        for (std::size_t k = 0; k < count; ++k) average[k] = average[k] + std::fabs(p[k] - reference[k]);
    }
    for (std::size_t k = 0; k < count; ++k) average[k] = average[k] / models_count;
    // A model is in conflict when its distance from the average exceeds the
    // threshold, so a sample is when the largest distance does.
    float largest[quiet_block];
    for (std::size_t k = 0; k < count; ++k) largest[k] = std::fabs(std::fabs(row(0)[k] - reference[k]) - average[k]);
    for (std::size_t i = 1; i < n; ++i) {
        const float* p = row(i);
        for (std::size_t k = 0; k < count; ++k)
            largest[k] = std::max(largest[k], std::fabs(std::fabs(p[k] - reference[k]) - average[k]));
    }
    int in_conflict = 0;
    for (std::size_t k = 0; k < count; ++k) in_conflict += largest[k] > conflict_threshold;
    std::size_t done = count;
    if (in_conflict != 0) {
        done = 0;
        while (!(largest[done] > conflict_threshold)) ++done;
    }
    if (picked < 0)
        for (std::size_t k = 0; k < done; ++k) out[k] = chain[k + 1];
    if (done == 0) return 0;

    const std::size_t last = done - 1;
    commit_quiet_sample(first + last, base_rate[last], reference[last], weighted_sum[last], out[last]);
    return done;
}

namespace {

// A single quiet sample: its two sums over the models' probabilities, its
// reference and base rate, and its conflict test.
struct QuietResult {
    float base_rate;
    float reference;
    float weighted_sum;
};

// `models` is a count fixed at compile time for small ensembles, so that the
// loops unroll and the probabilities stay in registers, or a run-time count
// with `scratch` to hold them. Each sum still adds in model order.
template <class Count>
bool quiet_sample(Count models, const SharedArray<const float>* rows, std::size_t sample, const float* weights,
                  float previous_prediction, std::int32_t picked, float models_count, float conflict_threshold,
                  float* scratch, QuietResult& result) {
    const std::size_t n = models;
    float local[std::max<std::size_t>(1, Count{})];
    float* const p = std::is_same_v<Count, std::size_t> ? scratch : local;
    float sum = 0.0f;
    float weighted_sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = rows[i].data[sample];
        sum = sum + p[i];
        weighted_sum = weighted_sum + p[i] * weights[i];
    }

    float base_rate = previous_prediction;
    float reference = previous_prediction;
    if (picked >= 0) {
        reference = sum / models_count;
        base_rate = p[static_cast<std::size_t>(picked)];
    }
    float average = 0.0f;
    for (std::size_t i = 0; i < n; ++i) average = average + std::fabs(p[i] - reference);
    average = average / models_count;
    // A model is in conflict when its distance from the average exceeds the
    // threshold, so the sample is when the largest distance does.
    float largest = 0.0f;
    for (std::size_t i = 0; i < n; ++i) largest = std::max(largest, std::fabs(std::fabs(p[i] - reference) - average));
    if (largest > conflict_threshold) return false;
    result = {base_rate, reference, weighted_sum};
    return true;
}

template <std::size_t n>
using Models = std::integral_constant<std::size_t, n>;

}  // namespace

bool OPIX::evaluate_quiet_sample(std::size_t sample, float& probability) {
    const std::int32_t picked = base_rate_choice == base_rate_trust ? most_trusted_model() : -1;
    if (base_rate_choice == base_rate_trust && picked < 0) return false;
    const auto test = [&](auto count, QuietResult& result) {
        return quiet_sample(count, batch_.predictions.data(), sample, fusion_weights.data(), previous_prediction,
                            picked, static_cast<float>(nb_of_classifiers), conflict_threshold,
                            sample_scratch_.data(), result);
    };
    QuietResult result{};
    bool quiet = false;
    switch (models.size()) {
        case 2: quiet = test(Models<2>{}, result); break;
        case 3: quiet = test(Models<3>{}, result); break;
        case 4: quiet = test(Models<4>{}, result); break;
        case 5: quiet = test(Models<5>{}, result); break;
        case 6: quiet = test(Models<6>{}, result); break;
        case 7: quiet = test(Models<7>{}, result); break;
        case 8: quiet = test(Models<8>{}, result); break;
        default: quiet = test(models.size(), result); break;
    }
    if (!quiet) return false;

    const std::size_t n = models.size();
    probability = clamp_probability(result.base_rate * fusion_weights[n] + result.weighted_sum);
    commit_quiet_sample(sample, result.base_rate, result.reference, result.weighted_sum, probability);
    return true;
}

// What the stages would have left in the combiner after the quiet sample
// `sample`; what they would have left in the members follows when it is read.
void OPIX::commit_quiet_sample(std::size_t sample, float base_rate, float reference, float weighted_sum,
                               float probability) {
    const std::size_t n = models.size();
    unsettled_ = QuietSample{sample, base_rate, reference};
    reference_opinion.b = reference;
    reference_opinion.u = 0.0f;
    reference_opinion.d = 1.0f - reference_opinion.b;
    final_opinion.b = weighted_sum;
    final_opinion.u = fusion_weights[n];
    final_opinion.d = (1.0f - weighted_sum) - final_opinion.u;
    final_opinion.a = base_rate;
    previous_prediction = probability;
}

void OPIX::settle_quiet_sample() noexcept {
    if (!unsettled_) return;
    const QuietSample quiet = *unsettled_;
    unsettled_.reset();
    for (std::size_t i = 0; i < models.size(); ++i) {
        MemberState& model = member(i);
        model.update_information_opinion(batch_.predictions[i].data[quiet.sample]);
        model.information_opinion.a = quiet.base_rate;
        model.conflict = std::fabs(model.information_opinion.b - quiet.reference);
    }
}

}  // namespace opix
