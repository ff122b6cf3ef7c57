// A stream of batches through one combiner whose flows outlive each batch:
// cut anywhere, the stream gives what one batch over the whole of it gives.
// It owns its models, sums their conflict counters over its life, and its
// whole state leaves as a checkpoint (state_format.hpp) and comes back.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ensemble/flow_table.hpp"
#include "ensemble/opix.hpp"
#include "model/bsl_sm.hpp"

namespace opix {

// One member model of a stream: its name, trust (b, d, u; the base rate is 0)
// and class bonuses.
struct StreamModel {
    std::string name;
    float b = 0.0f;
    float d = 0.0f;
    float u = 1.0f;
    float nclass_bonus = 0.0f;
    float pclass_bonus = 0.0f;
};

// What a stream is made with, fixed for its life.
struct StreamConfig {
    float conflict_threshold = default_conflict_threshold;
    float m = default_m;
    float r = default_r;
    float trust_restore_speed = default_trust_restore_speed;
    std::int32_t base_rate_choice = base_rate_prior;
    bool flows = true;
    std::vector<StreamModel> models;
};

// A model's conflict counters, as BSL_SM counts them in a batch.
struct ConflictCounters {
    std::int64_t pcumulative_conflict = 0;
    std::int64_t pconflict_TP = 0;
    std::int64_t ncumulative_conflict = 0;
    std::int64_t nconflict_TN = 0;
};

// Everything a stream's future depends on, as a checkpoint holds it.
struct StreamSnapshot {
    StreamConfig config;
    std::vector<ConflictCounters> counters;  // summed since the stream began
    std::uint64_t kept_samples = 0;          // samples with flows so far, which date the flows' last use
    FlowState live;                          // without flows: the combiner's own state
    std::vector<OPIX::KeptFlow> flows;       // with flows: every kept flow, in the order of their ids
};

class Stream {
public:
    // Refuses (std::invalid_argument) a configuration that no batch could
    // evaluate: no model, repeated names, an invalid trust, a bonus or
    // setting that is not a finite number (the conflict threshold may be
    // infinite), a base-rate mode other than 0 and 1.
    explicit Stream(StreamConfig config);
    explicit Stream(const StreamSnapshot& snapshot);
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    const StreamConfig& config() const { return config_; }

    // One batch: `rows` holds one row of class-1 probabilities per model,
    // each as long as the output; `flow_ids` one id per sample with flows
    // (and none without); `true_labels` one per sample (1 true, 0 false) or
    // none. The arrays are read during the call only. Everything is checked
    // before anything changes.
    void combine(std::span<const std::span<const float>> rows, std::span<const std::int64_t> flow_ids,
                 std::span<const std::uint8_t> true_labels, std::span<float> probabilities);
    void combine(std::span<const std::span<const float>> rows, std::span<const std::int64_t> flow_ids,
                 std::span<const std::uint8_t> true_labels, std::span<std::uint8_t> labels);

    const std::vector<ConflictCounters>& counters() const { return counters_; }
    const std::vector<ConflictCounters>& last_counters() const { return last_counters_; }

    // The kept flows' ids, in ascending order.
    std::vector<std::int64_t> flow_ids() const;
    std::size_t flow_count() const { return combiner_->flow_states.size(); }
    // A forgotten flow starts afresh when it comes again.
    void forget(std::span<const std::int64_t> ids);
    // Forgets the least recently used flows (ties: the smaller id first) until `keep` are left.
    void evict(std::size_t keep);

    std::string checkpoint() const;
    static std::unique_ptr<Stream> restore(std::string_view checkpoint);

    // One flow's state alone, for a store keyed by flow (state_format.hpp);
    // std::out_of_range for a flow the stream does not keep.
    std::string flow_state(std::int64_t id) const;
    // Puts each flow's state, all checked before the first is put; a flow
    // put is taken as used now.
    void put_flow_states(std::span<const std::pair<std::int64_t, std::string_view>> states);

    StreamSnapshot snapshot() const;

private:
    template <class Output>
    void run(std::span<const std::span<const float>> rows, std::span<const std::int64_t> flow_ids,
             std::span<const std::uint8_t> true_labels, Output output);
    void check_batch(std::span<const std::span<const float>> rows, std::span<const std::int64_t> flow_ids,
                     std::span<const std::uint8_t> true_labels, std::size_t samples) const;
    void require_flows(const char* operation) const;

    StreamConfig config_;
    std::vector<std::shared_ptr<BSL_SM>> models_;
    std::unique_ptr<OPIX> combiner_;
    std::vector<ConflictCounters> counters_;
    std::vector<ConflictCounters> last_counters_;
};

}  // namespace opix
