#include "ensemble/flow_table.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace opix {

void FlowTable::clear(std::size_t models) {
    models_ = models;
    ids_.clear();
    previous_predictions_.clear();
    conflicting_models_.clear();
    at_rest_.clear();
    model_values_.clear();
    std::fill(index_.begin(), index_.end(), missing);
}

FlowTable::Row FlowTable::search_or_add(std::int64_t id) {
    // At most a quarter of the slots are taken, so that a search mostly ends
    // at its first slot (a longer one costs a mispredicted branch).
    if (4 * (ids_.size() + 1) > index_.size()) grow_index();
    std::size_t slot = slot_of(id);
    for (; index_[slot] != missing; slot = (slot + 1) & (index_.size() - 1))
        if (ids_[index_[slot]] == id) return index_[slot];

    if (ids_.size() >= missing) throw std::length_error("too many flows in one batch");
    const auto row = static_cast<Row>(ids_.size());
    try {
        ids_.push_back(id);
        previous_predictions_.push_back(0.0f);
        conflicting_models_.push_back(0);
        at_rest_.push_back(0);
        model_values_.resize(model_values_.size() + 3 * models_);
    } catch (...) {
        // Out of memory part of the way: the columns go back to equal lengths.
        ids_.resize(row);
        previous_predictions_.resize(row);
        conflicting_models_.resize(row);
        at_rest_.resize(row);
        model_values_.resize(std::size_t{row} * 3 * models_);
        throw;
    }
    index_[slot] = row;
    return row;
}

void FlowTable::grow_index() {
    index_.assign(std::max<std::size_t>(64, 2 * index_.size()), missing);
    for (std::size_t row = 0; row < ids_.size(); ++row) {
        std::size_t slot = slot_of(ids_[row]);
        while (index_[slot] != missing) slot = (slot + 1) & (index_.size() - 1);
        index_[slot] = static_cast<Row>(row);
    }
}

FlowState FlowTable::state(std::int64_t id) const {
    const Row row = find(id);
    if (row == missing) throw std::out_of_range("no state is filed for flow " + std::to_string(id));
    if (at_rest(row)) {
        const std::vector<float> zeros(models_, 0.0f);
        return {previous_predictions_[row], conflicting_models_[row], zeros, zeros, zeros};
    }
    const float* values = model_values_.data() + std::size_t{row} * 3 * models_;
    return {previous_predictions_[row], conflicting_models_[row],
            std::vector<float>(values, values + models_), std::vector<float>(values + models_, values + 2 * models_),
            std::vector<float>(values + 2 * models_, values + 3 * models_)};
}

}  // namespace opix
