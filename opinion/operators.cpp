#include <cmath>
#include <stdexcept>

#include "opinion/opinion.hpp"
#include "support/vector_clones.hpp"

namespace opix {

float Opinion::calculate_conflict(Opinion reference) const {
    const float own_probability = (u * a) + b;
    const float reference_probability = (reference.u * reference.a) + reference.b;
    const float distance = std::fabs(reference_probability - own_probability);
    const float certainty = (1.0f - u) * (1.0f - reference.u);
    return distance * certainty;
}

float uncertainty_product(std::span<const Opinion> all_opinions, std::int64_t exception_index) {
    float product = 1.0f;
    for (std::size_t i = 0; i < all_opinions.size(); ++i)
        if (static_cast<std::int64_t>(i) != exception_index) product = product * all_opinions[i].u;
    return product;
}

namespace {

// Two or more dogmatic sources make the averaging formula 0/0; its limit is
// the plain mean of their beliefs, still dogmatic.
Opinion fuse_dogmatic(std::span<const Opinion> all_opinions, std::size_t dogmatic) {
    float belief_sum = 0.0f;
    for (const Opinion& opinion : all_opinions)
        if (opinion.u == 0.0f) belief_sum = belief_sum + opinion.b;
    Opinion result;
    result.b = belief_sum / static_cast<float>(dogmatic);
    result.u = 0.0f;
    result.d = std::fabs((1.0f - result.b) - result.u);
    return result;
}

// Many confident sources underflow the exclusive products, in float32 and in
// double alike. Dividing numerator and denominator by the product of every u
// gives sums of reciprocals, which cannot underflow: b = (sum b_i/u_i) /
// (sum 1/u_i) and u = n / (sum 1/u_i). A single dogmatic source is the limit
// of that form: it takes all the weight and leaves no uncertainty.
Opinion fuse_reciprocal(std::span<const Opinion> all_opinions) {
    Opinion result;
    const Opinion* dogmatic = nullptr;
    for (const Opinion& opinion : all_opinions)
        if (opinion.u == 0.0f) dogmatic = &opinion;
    if (dogmatic) {
        result.b = dogmatic->b;
        result.u = 0.0f;
    } else {
        double reciprocal_sum = 0.0;
        double belief_sum = 0.0;
        for (const Opinion& opinion : all_opinions) {
            const double u = static_cast<double>(opinion.u);
            reciprocal_sum = reciprocal_sum + 1.0 / u;
            belief_sum = belief_sum + static_cast<double>(opinion.b) / u;
        }
        result.b = static_cast<float>(belief_sum / reciprocal_sum);
        result.u = static_cast<float>(static_cast<double>(all_opinions.size()) / reciprocal_sum);
    }
    result.d = std::fabs((1.0f - result.b) - result.u);
    return result;
}

}  // namespace

template <std::size_t length>
OPIX_VECTOR_CLONES Opinion average_fusion(std::span<const Opinion, length> all_opinions) {
    const std::size_t n = all_opinions.size();
    if (n == 0) throw std::invalid_argument("average_fusion needs at least one opinion");

    // The product of every u but the i-th, multiplied left to right as
    // uncertainty_product does: the running product of the u before i, then
    // the u after it. The running product at the end is that of every u.
    const Opinion* const opinions = all_opinions.data();
    float weighted = 0.0f;
    float total = 0.0f;
    float before = 1.0f;
#pragma GCC unroll 8
    for (std::size_t i = 0; i < n; ++i) {
        float product = before;
#pragma GCC unroll 8
        for (const Opinion* after = opinions + i + 1; after != opinions + n; ++after) product = product * after->u;
        total = total + product;
        weighted = weighted + product * opinions[i].b;
        before = before * opinions[i].u;
    }
    // Dogmatic opinions may make the sums moot; there can be one only when
    // the product of every u is not positive.
    std::size_t dogmatic = 0;
    if (!(before > 0.0f))
        for (const Opinion& opinion : all_opinions) dogmatic += opinion.u == 0.0f ? 1 : 0;
    if (dogmatic >= 2) {
        const Opinion result = fuse_dogmatic(all_opinions, dogmatic);
        result.validate_opinions();
        return result;
    }
    if (zero_or_subnormal(total)) {
        const Opinion result = fuse_reciprocal(all_opinions);
        result.validate_opinions();
        return result;
    }

    Opinion result;
    result.b = weighted / total;
    // The sum of the exclusive products is the same float32 value however
    // often it is formed, so `total` serves the uncertainty as well.
    const float all = before;
    result.u = (all * static_cast<float>(n)) / total;
    result.d = std::fabs((1.0f - result.b) - result.u);
    result.validate_opinions();
    return result;
}

template Opinion average_fusion(std::span<const Opinion> all_opinions);
template Opinion average_fusion(std::span<const Opinion, 2> all_opinions);
template Opinion average_fusion(std::span<const Opinion, 3> all_opinions);
template Opinion average_fusion(std::span<const Opinion, 4> all_opinions);
template Opinion average_fusion(std::span<const Opinion, 5> all_opinions);
template Opinion average_fusion(std::span<const Opinion, 6> all_opinions);
template Opinion average_fusion(std::span<const Opinion, 7> all_opinions);
template Opinion average_fusion(std::span<const Opinion, 8> all_opinions);

}  // namespace opix
