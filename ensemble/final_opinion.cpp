// Stage 4 of a sample: the final opinion, by averaging fusion while some model
// is in conflict and by the batch's precomputed trust weights otherwise.
#include <cmath>

#include "ensemble/opix.hpp"
#include "support/vector_clones.hpp"

namespace opix {

namespace {

// start[i] (1 without a start) * prod_{j != i} complement[j] for every i < n,
// into out: each product multiplied in ascending j, as a loop over j that
// skips i would. Eight products go side by side, so that their chains of
// multiplications overlap instead of each waiting on its own; a lane
// multiplies by 1 where it would skip its own index, which leaves its value
// as it is.
void exclusive_products(const float* complement, const float* start, std::size_t n, float* out) {
    constexpr std::size_t lanes = 8;
    for (std::size_t first = 0; first < n; first += lanes) {
        float product[lanes];
        for (std::size_t k = 0; k < lanes; ++k) product[k] = start && first + k < n ? start[first + k] : 1.0f;
        for (std::size_t j = 0; j < n; ++j) {
            const float factor = complement[j];
            if (j - first < lanes)  // j is one of the lanes' own indices
                for (std::size_t k = 0; k < lanes; ++k) product[k] = product[k] * (first + k == j ? 1.0f : factor);
            else
                for (std::size_t k = 0; k < lanes; ++k) product[k] = product[k] * factor;
        }
        for (std::size_t k = 0; k < lanes && first + k < n; ++k) out[first + k] = product[k];
    }
}

}  // namespace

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

    // The trusts and their complements side by side (the models lie apart in
    // memory, and each factor is read n times), then the products.
    trust_factors_.resize(3 * n);
    float* const trust = trust_factors_.data();
    float* const complement = trust + n;
    float* const products = complement + n;
    for (std::size_t i = 0; i < n; ++i) {
        trust[i] = models[i]->trust.b;
        complement[i] = 1.0f - trust[i];
    }
    exclusive_products(complement, nullptr, n, products);
    float denominator = 0.0f;
    for (std::size_t i = 0; i < n; ++i) denominator = denominator + products[i];

    if (n > 0 && zero_or_subnormal(denominator)) {
        // Many confident models underflow the products, in double too. Divided
        // by the product of every (1 - t_j), the weights become
        // (t_i / (1 - t_i)) / sum_k 1 / (1 - t_k), which cannot underflow. A
        // single fully trusted model (`certain` is 0 or 1 here) is that form's
        // limit: all the weight.
        if (certain == 1) {
            for (std::size_t i = 0; i < n; ++i) append(trust[i] == 1.0f ? 1.0f : 0.0f);
        } else {
            double reciprocal_sum = 0.0;
            for (std::size_t i = 0; i < n; ++i)
                reciprocal_sum = reciprocal_sum + 1.0 / static_cast<double>(complement[i]);
            for (std::size_t i = 0; i < n; ++i) {
                const double odds = static_cast<double>(trust[i]) / static_cast<double>(complement[i]);
                append(static_cast<float>(odds / reciprocal_sum));
            }
        }
    } else {
        exclusive_products(complement, trust, n, products);
        for (std::size_t i = 0; i < n; ++i) append(products[i] / denominator);
    }
    fusion_weights.push_back(1.0f - running_sum);
}

void OPIX::gather_discounted_opinions() {
    for (std::size_t i = 0; i < models.size(); ++i) discounted_opinions[i] = member(i).discounted_opinion;
}

template <class Count>
OPIX_VECTOR_CLONES float OPIX::compute_final_opinion(Count n, float base_rate) {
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
        const auto belief = [&](std::size_t i)
                                __attribute__((always_inline)) { return member(n, i).information_opinion.b; };
        const float s = weighted_sum<float>(n, belief, fusion_weights.data());
        final_opinion = quiet_final_opinion(s, fusion_weights[n], base_rate);
    }
    final_opinion.a = base_rate;
    previous_prediction = clamp_probability(final_opinion.projected_probability());
    return previous_prediction;
}

#define OPIX_INSTANTIATE(Count) template float OPIX::compute_final_opinion(Count n, float base_rate);
OPIX_FOR_EACH_MODEL_COUNT(OPIX_INSTANTIATE)

}  // namespace opix
