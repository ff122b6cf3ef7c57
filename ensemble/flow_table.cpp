#include "ensemble/flow_table.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>

namespace opix {

void FlowTable::clear(std::size_t models) {
    models_ = models;
    headers_.clear();
    model_values_.clear();
    last_used_.clear();
    std::fill(index_.begin(), index_.end(), missing);
}

FlowTable::Row FlowTable::search_or_add(std::int64_t id) {
    // A search mostly ends at its first slot (a longer one costs a
    // mispredicted branch): at most a sixteenth of the slots are taken while
    // the index stays within the processor's second-level cache, a quarter
    // beyond, where a larger index would cost more in cache misses than it
    // saves in searches.
    constexpr std::size_t cached_slots = std::size_t{1} << 16;  // 256 KiB
    const std::size_t spread = index_.size() < cached_slots ? 16 : 4;
    if (spread * (headers_.size() + 1) > index_.size()) grow_index();
    std::size_t slot = slot_of(id);
    for (; index_[slot] != missing; slot = (slot + 1) & (index_.size() - 1))
        if (headers_[index_[slot]].id == id) return index_[slot];

    if (headers_.size() >= missing) throw std::length_error("too many flows in one batch");
    const auto row = static_cast<Row>(headers_.size());
    headers_.push_back({id, 0.0f, 0, 0, 0, false, false});
    try {
        model_values_.resize(model_values_.size() + 3 * models_);
        try {
            last_used_.push_back(0);
        } catch (...) {
            model_values_.resize(model_values_.size() - 3 * models_);
            throw;
        }
    } catch (...) {
        headers_.pop_back();  // out of memory: the three stay of equal length
        throw;
    }
    index_[slot] = row;
    return row;
}

void FlowTable::grow_index() {
    index_.assign(std::max<std::size_t>(64, 2 * index_.size()), missing);
    slot_shift_ = 64 - std::countr_zero(index_.size());
    fill_index();
}

void FlowTable::fill_index() {
    for (std::size_t row = 0; row < headers_.size(); ++row) {
        std::size_t slot = slot_of(headers_[row].id);
        while (index_[slot] != missing) slot = (slot + 1) & (index_.size() - 1);
        index_[slot] = static_cast<Row>(row);
    }
}

void FlowTable::forget(std::span<const std::int64_t> ids) {
    std::vector<bool> gone(headers_.size(), false);
    bool any = false;
    for (const std::int64_t id : ids) {
        const Row row = find(id);
        if (row == missing) continue;
        gone[row] = true;
        any = true;
    }
    if (!any) return;
    // The rows left move down in order; then the index is built anew, since
    // open addressing cannot leave a hole in a chain of slots.
    std::size_t kept = 0;
    for (std::size_t row = 0; row < headers_.size(); ++row) {
        if (gone[row]) continue;
        if (kept != row) {
            headers_[kept] = headers_[row];
            last_used_[kept] = last_used_[row];
            std::copy_n(model_values_.begin() + static_cast<std::ptrdiff_t>(row * 3 * models_), 3 * models_,
                        model_values_.begin() + static_cast<std::ptrdiff_t>(kept * 3 * models_));
        }
        ++kept;
    }
    headers_.resize(kept);
    last_used_.resize(kept);
    model_values_.resize(kept * 3 * models_);
    std::fill(index_.begin(), index_.end(), missing);
    fill_index();
}

std::vector<std::int64_t> FlowTable::ids() const {
    std::vector<std::int64_t> result;
    result.reserve(headers_.size());
    for (const Header& header : headers_) result.push_back(header.id);
    return result;
}

FlowState FlowTable::state(std::int64_t id) const {
    const Row row = find(id);
    if (row == missing) throw std::out_of_range("no state is filed for flow " + std::to_string(id));
    const Header& header = headers_[row];
    if (header.at_rest) {
        const std::vector<float> zeros(models_, 0.0f);
        return {header.previous_prediction, header.conflicting_models, zeros, zeros, zeros};
    }
    const float* values = model_values_.data() + std::size_t{row} * 3 * models_;
    return {header.previous_prediction, header.conflicting_models, std::vector<float>(values, values + models_),
            std::vector<float>(values + models_, values + 2 * models_),
            std::vector<float>(values + 2 * models_, values + 3 * models_)};
}

}  // namespace opix
