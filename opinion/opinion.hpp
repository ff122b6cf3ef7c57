// Binomial subjective-logic opinions about "the sample belongs to class 1",
// and their operators.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string>

namespace opix {

// Where float32 products of many uncertainties have underflowed, the fusions
// switch to a reciprocal form in double that cannot underflow.
inline bool zero_or_subnormal(float value) {
    const int kind = std::fpclassify(value);
    return kind == FP_ZERO || kind == FP_SUBNORMAL;
}

struct Opinion {
    float b = 0.0f;  // belief
    float d = 0.0f;  // disbelief
    float u = 0.0f;  // uncertainty
    float a = 0.0f;  // base rate

    Opinion() = default;
    // Stores the four values, then validates them (std::range_error).
    Opinion(float b, float d, float u, float a);

    void set_parameters(float b, float d, float u, float a);
    // Each field in [0, 1] (NaN is refused) and |((1 - b) - d) - u| <= 1e-6.
    // Inline: every fusion of a sample in conflict checks its result.
    void validate_opinions() const {
        const bool fields_ok = in_unit_range(b) && in_unit_range(d) && in_unit_range(u) && in_unit_range(a);
        const float deviation = std::fabs(((1.0f - b) - d) - u);
        if (!fields_ok || !(static_cast<double>(deviation) <= 1e-6)) refuse();
    }

    float projected_probability() const {
        const float base_share = a * u;
        return base_share + b;
    }
    void print_opinion() const;
    std::string to_string() const;

    // Degree of conflict: projected distance times conjunctive certainty.
    float calculate_conflict(Opinion reference) const;
    // Uncertainty-favouring discounting: only trust.b is used.
    void trust_discounting(const Opinion& trust, Opinion& out) const {
        // Read everything first: `out` may be this opinion or the trust itself.
        const float trust_belief = trust.b;
        const Opinion x = *this;
        out.b = trust_belief * x.b;
        out.d = trust_belief * x.d;
        out.u = (1.0f - out.b) - out.d;
        out.a = x.a;
    }

private:
    // Written as "inside" rather than "not outside" so that NaN is refused too.
    static bool in_unit_range(float value) { return value >= 0.0f && value <= 1.0f; }
    [[noreturn]] static void refuse();
};

// Product of every u except the one at exception_index (any index outside the
// list excludes nothing).
float uncertainty_product(std::span<const Opinion> all_opinions, std::int64_t exception_index);

// Averaging fusion of n sources; the fused base rate is left at 0. Compiled
// for every length and, so that its loops unroll, for fixed lengths 2 to 8.
template <std::size_t length>
Opinion average_fusion(std::span<const Opinion, length> all_opinions);
inline Opinion average_fusion(std::span<const Opinion> all_opinions) {
    return average_fusion<std::dynamic_extent>(all_opinions);
}

// Moves `offset` of trust belief into disbelief (a negative offset moves it
// back), clamped to what the trust holds; writes out.b and out.d only. Inline:
// every model's trust is modified again whenever a flow's state comes back.
inline void modify_trust(Opinion trust, float offset, Opinion& out) {
    float adjustment = offset;
    if (offset > trust.b)
        adjustment = trust.b;
    else if (-trust.d > offset)
        adjustment = -trust.d;
    // A dogmatic trust always gives up a little belief, so that the discounted
    // opinion keeps some uncertainty; never more than it has left, so that the
    // belief cannot turn negative.
    if (trust.u == 0.0f) {
        adjustment = static_cast<float>(static_cast<double>(adjustment) + 0.05);
        if (adjustment > trust.b) adjustment = trust.b;
    }
    out.b = trust.b - adjustment;
    out.d = trust.d + adjustment;
}

}  // namespace opix
