// The evaluation state of the flows of a batch, filed while samples of other
// flows run: one row per flow, found through an open-addressing index. Its
// storage stays from batch to batch, so that a batch over flows seen before
// allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "ensemble/rest_state.hpp"

namespace opix {

// One flow's state, copied out for inspection.
struct FlowState {
    float previous_prediction = 0.0f;
    std::int32_t conflicting_models = 0;
    std::vector<float> conflict_counts;
    std::vector<float> bonuses;
    std::vector<float> penalties;
};

class FlowTable {
public:
    using Row = std::uint32_t;
    static constexpr Row missing = std::numeric_limits<Row>::max();

    // Forgets every flow; rows hold `models` entries per model field from now on.
    void clear(std::size_t models);
    std::size_t size() const { return headers_.size(); }
    std::vector<std::int64_t> ids() const;
    std::int64_t id(Row row) const { return headers_[row].id; }

    Row find(std::int64_t id) const {
        if (index_.empty()) return missing;
        for (std::size_t slot = slot_of(id);; slot = (slot + 1) & (index_.size() - 1)) {
            const Row row = index_[slot];
            if (row == missing || headers_[row].id == id) return row;
        }
    }
    // Asks the memory for the index slot where a search for `id` starts,
    // ahead of the search.
    void prefetch(std::int64_t id) const {
        if (!index_.empty()) __builtin_prefetch(index_.data() + slot_of(id));
    }
    // The row of `id`, a new one (its values unset) when the flow is new;
    // `hint`, the row where the flow was found last, spares the search.
    Row find_or_add(std::int64_t id, Row hint = missing) {
        if (hint < headers_.size() && headers_[hint].id == id) return hint;
        return search_or_add(id);
    }

    // Marks of the groups of samples a caller forms, one flow at most once in
    // each: new_mark() starts a group, and mark(row, group) takes the row into
    // it unless it is there already (then false).
    std::uint32_t new_mark() {
        if (++latest_mark_ == 0) {  // wrapped around: no row may keep an old mark
            for (Header& header : headers_) header.mark = 0;
            latest_mark_ = 1;
        }
        return latest_mark_;
    }
    bool mark(Row row, std::uint32_t group) {
        if (headers_[row].mark == group) return false;
        headers_[row].mark = group;
        return true;
    }

    float& previous_prediction(Row row) { return headers_[row].previous_prediction; }
    std::int32_t& conflicting_models(Row row) { return headers_[row].conflicting_models; }
    // A flow whose models are at rest (no conflict count, penalty or bonus)
    // is filed without its model values, which then read as zeros.
    bool at_rest(Row row) const { return headers_[row].at_rest; }
    void set_at_rest(Row row, bool at_rest) { headers_[row].at_rest = at_rest; }
    // Of a flow filed away from rest: whether its models whose conflict
    // count is 0 are at rest, so that it is back at rest when its last count ends.
    bool rest_but_for_counts(Row row) const { return headers_[row].rest_but_for_counts; }
    // Files both (rest_state.hpp); the models' values then follow unless at rest.
    void set_rest(Row row, FiledRest rest) {
        headers_[row].at_rest = rest.at_rest;
        headers_[row].rest_but_for_counts = rest.rest_but_for_counts;
    }
    // Of a flow filed away from rest: the models whose counts a sample of it
    // that puts no model in conflict ends, one bit each, when that brings the
    // flow back to rest, and none otherwise (nor with more than `ending_bits`
    // models). Whoever files the flow works them out, so that a search reads
    // them with the rest of the header.
    static constexpr std::size_t ending_bits = 16;
    std::uint32_t ending_models(Row row) const { return headers_[row].ending_models; }
    void set_ending_models(Row row, std::uint32_t models) {
        headers_[row].ending_models = static_cast<std::uint16_t>(models);
    }
    // `models` entries each; unset in a row at rest.
    float* conflict_counts(Row row) { return model_values_.data() + std::size_t{row} * 3 * models_; }
    float* bonuses(Row row) { return conflict_counts(row) + models_; }
    float* penalties(Row row) { return conflict_counts(row) + 2 * models_; }

    // A copy of the state of flow `id`, which must be filed.
    FlowState state(std::int64_t id) const;

    // Of a table kept from batch to batch: when each flow was used last, as
    // the count of kept samples up to its latest one (0 until it is set).
    std::uint64_t& last_used(Row row) { return last_used_[row]; }
    std::uint64_t last_used(Row row) const { return last_used_[row]; }
    // Forgets the flows of `ids` that it has; the other rows keep their order.
    void forget(std::span<const std::int64_t> ids);

private:
    // The slot where the search for `id` starts: the top bits of the id times
    // 2^64 / golden ratio (Fibonacci hashing). Every bit of the id reaches
    // them, so counters, hashes and ids that differ only in their high bits
    // all spread over the slots.
    std::size_t slot_of(std::int64_t id) const {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9e3779b97f4a7c15ULL) >> slot_shift_);
    }
    Row search_or_add(std::int64_t id);
    void grow_index();
    void fill_index();

    // What a flow's every sample reads, in one place, so that a search and
    // what follows it touch one cache line of the row.
    struct Header {
        std::int64_t id;
        float previous_prediction;
        std::int32_t conflicting_models;
        std::uint32_t mark;           // of the latest group the row was taken into; 0 for none
        std::uint16_t ending_models;  // 16 bits keep the header at 24 bytes, a quarter less to read than 32
        bool at_rest;
        bool rest_but_for_counts;
    };

    std::size_t models_ = 0;
    std::vector<Header> headers_;           // per row
    std::vector<float> model_values_;       // per row: conflict counts, bonuses, penalties
    std::vector<std::uint64_t> last_used_;  // per row
    std::vector<Row> index_;                // per slot: a row or `missing`; its size a power of two
    int slot_shift_ = 63;                   // 64 - log2(index_.size()) once the index has slots
    std::uint32_t latest_mark_ = 0;
};

}  // namespace opix
