// Stage 4 of a sample: the final opinion, by averaging fusion while some model
// is in conflict and by the batch's precomputed trust weights otherwise.
#include <cmath>

#include "ensemble/opix.hpp"

namespace opix {

// w_i = t_i * prod_{j != i}(1 - t_j) / sum_k prod_{j != k}(1 - t_j): the shares
// that averaging fusion gives to dogmatic opinions discounted by trust t.
// Computed at the batch start, from the models' own trust, which no sample
// changes.
void OPIX::compute_fusion_weights() {
    const std::size_t n = models.size();
    fusion_weights.clear();
    float running_sum = 0.0f;
    const auto append = [&](float weight) {
        fusion_weights.push_back(weight);
        running_sum = running_sum + weight;
    };

    std::size_t certain = 0;
    for (const ModelRef& model : models) certain += model->trust.b == 1.0f ? 1 : 0;

    if (certain >= 2) {
        // D = 0; the limit of the formula shares everything among the fully trusted models.
        const float share = 1.0f / static_cast<float>(certain);
        for (const ModelRef& model : models) append(model->trust.b == 1.0f ? share : 0.0f);
        fusion_weights.push_back(1.0f - running_sum);
        return;
    }

    float denominator = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        float product = 1.0f;
        for (std::size_t j = 0; j < n; ++j)
            if (j != i) product = product * (1.0f - models[j]->trust.b);
        denominator = denominator + product;
    }

    if (n > 0 && zero_or_subnormal(denominator)) {
        // Many confident models underflow the products, in double too. Divided
        // by the product of every (1 - t_j), the weights become
        // (t_i / (1 - t_i)) / sum_k 1 / (1 - t_k), which cannot underflow. A
        // single fully trusted model (`certain` is 0 or 1 here) is that form's
        // limit: all the weight.
        if (certain == 1) {
            for (const ModelRef& model : models) append(model->trust.b == 1.0f ? 1.0f : 0.0f);
        } else {
            double reciprocal_sum = 0.0;
            for (const ModelRef& model : models)
                reciprocal_sum = reciprocal_sum + 1.0 / static_cast<double>(1.0f - model->trust.b);
            for (const ModelRef& model : models) {
                const double odds = static_cast<double>(model->trust.b) / static_cast<double>(1.0f - model->trust.b);
                append(static_cast<float>(odds / reciprocal_sum));
            }
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            float product = models[i]->trust.b;
            for (std::size_t j = 0; j < n; ++j)
                if (j != i) product = product * (1.0f - models[j]->trust.b);
            append(product / denominator);
        }
    }
    fusion_weights.push_back(1.0f - running_sum);
}

void OPIX::gather_discounted_opinions() {
    for (std::size_t i = 0; i < models.size(); ++i) discounted_opinions[i] = member(i).discounted_opinion;
}

template <class Count>
float OPIX::compute_final_opinion(Count n, float base_rate) {
    if (conflicting_models != 0) {
        for (std::size_t i = 0; i < n; ++i) {
            MemberState& model = member(n, i);
            model.discount_information_opinion();
            discounted_opinions[i] = model.discounted_opinion;
        }
        if constexpr (fixed_count<Count>)
            final_opinion = average_fusion(std::span<const Opinion, Count::value>(discounted_opinions.data(), n));
        else
            final_opinion = average_fusion(std::span<const Opinion>(discounted_opinions.data(), n));
    } else {
        float s = 0.0f;
        for (std::size_t i = 0; i < n; ++i) s = s + member(n, i).information_opinion.b * fusion_weights[i];
        final_opinion.b = s;
        final_opinion.u = fusion_weights[n];
        final_opinion.d = (1.0f - s) - fusion_weights[n];
    }
    final_opinion.a = base_rate;
    previous_prediction = clamp_probability(final_opinion.projected_probability());
    return previous_prediction;
}

#define OPIX_INSTANTIATE(Count) template float OPIX::compute_final_opinion(Count n, float base_rate);
OPIX_FOR_EACH_MODEL_COUNT(OPIX_INSTANTIATE)

}  // namespace opix
