// One member classifier of the ensemble: its class-1 probabilities for the
// batch, its trust, and the per-sample conflict bookkeeping the combiner keeps in it.
#pragma once

#include <cstdint>
#include <string>

#include "model/shared_array.hpp"
#include "opinion/opinion.hpp"

namespace opix {

// The numbers of a member model that an evaluation reads and writes. A batch
// copies them out of every model at its start into one contiguous array,
// works there, and writes them back when it ends (also when it fails).
struct MemberState {
    float conflict = 0.0f;        // |information belief - reference belief| of the current sample
    float conflict_count = 0.0f;  // +1 per conflict, decays while the model agrees
    float penalty = 0.0f;         // offset last applied to the trust
    Opinion trust;
    Opinion modified_trust;  // b and d derived from trust and penalty; u and a left alone
    Opinion information_opinion;
    Opinion discounted_opinion;
    std::int64_t pcumulative_conflict = 0;
    std::int64_t pconflict_TP = 0;
    std::int64_t ncumulative_conflict = 0;
    std::int64_t nconflict_TN = 0;
    float nclass_bonus = 0.0f;
    float pclass_bonus = 0.0f;
    float bonus = 0.0f;  // class bonus of the latest conflict

    void discount_information_opinion() { information_opinion.trust_discounting(modified_trust, discounted_opinion); }
};

struct BSL_SM : MemberState {
    SharedArray<const float> prediction_cache;
    std::string name;

    // Trust from a quality score in [0, 1] weighed against w units of prior
    // uncertainty (100 units of evidence).
    void trust_from_mcc(float mcc, std::int32_t w = 2);
    void set_initial_trust_opinion(float b, float d, float u);
    void set_bonuses(float class_0, float class_1);
};

}  // namespace opix
