/*
 * Sets a member's starting trust and class bonuses; setting the trust also recomputes
 * modified_trust from the penalty held at that moment.
 */
#include "model/bsl_sm.hpp"

namespace opix {

void BSL_SM::trust_from_mcc(float mcc, std::int32_t w) {
    // Widened so that any int32 w is summed without overflow.
    const float evidence = static_cast<float>(static_cast<std::int64_t>(w) + 100);
    // For mcc = 0.9 and w = 2, s is about 0.980, giving b 0.882, d 0.098, u 0.020.
    const float s = 100.0f / evidence;
    const float b = s * mcc;
    const float d = (1.0f - mcc) * s;
    const float u = 1.0f - s;
    set_initial_trust_opinion(b, d, u);
}

void BSL_SM::set_initial_trust_opinion(float b, float d, float u) {
    trust.set_parameters(b, d, u, 0.0f);
    modify_trust(trust, penalty, modified_trust);
}

void BSL_SM::set_bonuses(float class_0, float class_1) {
    nclass_bonus = class_0;
    pclass_bonus = class_1;
}

}  // namespace opix
