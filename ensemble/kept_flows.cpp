// Flows kept from batch to batch: a stream cut into batches anywhere gives
// what one batch over it gives, because a flow's later samples depend on
// nothing but its filed state, and that state can leave the combiner and come
// back (a checkpoint, or a flow moving to another process).
#include <algorithm>
#include <stdexcept>
#include <string>

#include "ensemble/opix.hpp"

namespace opix {

// The batch's samples are counted at its start, so that a batch that fails
// midway leaves no flow dated after the samples counted.
void OPIX::start_kept_flows(std::size_t samples) {
    kept_batch_ = settings_.multi_flow && samples > 0;
    first_date_ = kept_samples + 1;
    if (kept_batch_) kept_samples += samples;
}

// At the end of a batch the live flow is filed too, so that the table holds
// every flow; each flow was dated by its latest sample as it was filed.
void OPIX::file_kept_flows() {
    if (!kept_batch_) return;
    save_flow_state(previous_flow_id);
    live_flow_filed_ = true;
}

// Filing the live flow with kept flows: not again when it is filed already
// (or is no flow's), and dated by its latest sample.
void OPIX::file_kept_live_flow(std::int64_t flow_id) {
    if (live_flow_filed_) {
        live_flow_filed_ = false;
        return;
    }
    const FlowTable::Row row = flow_states.find_or_add(flow_id, loaded_flow_row_);
    flow_states.last_used(row) = live_date_;
    file_flow(row);
}

void OPIX::drop_live_flow() {
    std::lock_guard<std::mutex> lock(model_lock);
    live_flow_filed_ = true;
}

std::vector<OPIX::KeptFlow> OPIX::kept_flows() {
    std::lock_guard<std::mutex> lock(model_lock);
    std::vector<std::int64_t> ids = flow_states.ids();
    std::sort(ids.begin(), ids.end());
    std::vector<KeptFlow> result;
    result.reserve(ids.size());
    for (const std::int64_t id : ids)
        result.push_back({id, flow_states.last_used(flow_states.find(id)), flow_states.state(id)});
    return result;
}

FlowState OPIX::kept_flow(std::int64_t id) {
    std::lock_guard<std::mutex> lock(model_lock);
    return flow_states.state(id);
}

// Filed as a sample of the flow would file it, with the marks that let later
// samples take the short ways (filed_rest_of).
void OPIX::put_kept_flow(std::int64_t id, const FlowState& state, std::uint64_t last_used) {
    std::lock_guard<std::mutex> lock(model_lock);
    take_settings();
    const std::size_t n = models.size();
    if (state.conflict_counts.size() != n || state.bonuses.size() != n || state.penalties.size() != n)
        throw std::invalid_argument("the state of flow " + std::to_string(id) +
                                    " is for another number of models than " + std::to_string(n));
    const FlowTable::Row row = flow_states.find_or_add(id);
    flow_states.previous_prediction(row) = state.previous_prediction;
    flow_states.conflicting_models(row) = state.conflicting_models;
    flow_states.last_used(row) = last_used;
    const FiledRest rest = filed_rest_of(
        n, [&](std::size_t i) { return FiledValues{state.conflict_counts[i], state.bonuses[i], state.penalties[i]}; });
    flow_states.set_rest(row, rest);
    if (rest.at_rest) return;
    std::copy(state.conflict_counts.begin(), state.conflict_counts.end(), flow_states.conflict_counts(row));
    std::copy(state.bonuses.begin(), state.bonuses.end(), flow_states.bonuses(row));
    std::copy(state.penalties.begin(), state.penalties.end(), flow_states.penalties(row));
    file_ending_models(row);
}

void OPIX::forget_flows(std::span<const std::int64_t> ids) {
    std::lock_guard<std::mutex> lock(model_lock);
    flow_states.forget(ids);
    loaded_flow_row_ = FlowTable::missing;
}

}  // namespace opix
