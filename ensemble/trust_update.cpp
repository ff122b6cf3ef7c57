// Stage 3 of a sample: models whose conflict departs from the average conflict
// by more than the threshold are penalised; the others recover.
#include <cmath>

#include "ensemble/opix.hpp"
#include "support/vector_clones.hpp"

namespace opix {

bool OPIX::has_true_label(std::size_t sample, bool value) const {
    if (sample >= batch_.true_labels.size) return false;
    return batch_.true_labels.data[sample] == (value ? 1 : 0);
}

template <class Count>
OPIX_VECTOR_CLONES void OPIX::update_trust(Count n, std::size_t sample, float average) {
    for (std::size_t i = 0; i < n; ++i) {
        MemberState& model = member(n, i);
        if (model_in_conflict(model.conflict, average, settings_.conflict_threshold)) {
            // The side a model in conflict took is a coin toss to the branch
            // predictor, so nothing branches on it: both counters are added
            // to, and the bonus is read from a pair (a choice between the two
            // fields compiles back into a branch).
            const bool positive = model.information_opinion.b >= 0.5f;
            const float side_bonuses[2] = {model.nclass_bonus, model.pclass_bonus};
            count_conflict(side_bonuses[positive ? 1 : 0], settings_.m, settings_.r, model.conflict_count, model.bonus,
                           model.penalty, conflicting_models);
            model.pcumulative_conflict += positive ? 1 : 0;
            model.ncumulative_conflict += positive ? 0 : 1;
            if (settings_.compare_to_true_labels && has_true_label(sample, positive))
                (positive ? model.pconflict_TP : model.nconflict_TN) += 1;
            modify_trust(model.trust, model.penalty, model.modified_trust);
            model.discount_information_opinion();
            continue;
        }

        if (!restore_agreeing(settings_.m, settings_.r, settings_.trust_restore_speed, model.conflict_count,
                              model.bonus, model.penalty, conflicting_models))
            continue;
        modify_trust(model.trust, model.penalty, model.modified_trust);
        model.discount_information_opinion();
    }

    rest_.counts_moved(conflicting_models == 0, [&] { return all_members_at_rest(); });
}

#define OPIX_INSTANTIATE(Count) template void OPIX::update_trust(Count n, std::size_t sample, float average);
OPIX_FOR_EACH_MODEL_COUNT(OPIX_INSTANTIATE)

}  // namespace opix
