// The ensemble combiner: registry of member models, configuration, and the
// evaluation of a batch sample by sample (one source file per stage).
//
// Words the engine uses in its own sense:
// - mode 0 and mode 1: the base-rate modes base_rate_prior and base_rate_trust.
// - quiet sample: one that puts no model in conflict; its final opinion is the
//   weighted sum of the batch's fusion weights and it changes no trust. A
//   quiet stretch is a run of them, evaluated eight side by side
//   (quiet_stretch.cpp).
// - the per-sample way: the four stages one after the other, for a sample
//   that is not (or may not be) quiet.
// - at rest: a member with no conflict count, penalty or bonus, whose modified
//   trust is its rest trust (what a penalty of +0 makes of its trust); the
//   members are at rest when every one is.
// - rest but for counts: every member whose conflict count is 0 is at rest,
//   so that the members are back at rest when the last count ends.
// - ending models: those whose counts a quiet sample ends, when they are the
//   last ones; such a sample brings the members (or its flow) back to rest.
// - filed: a flow's state written to its row of the flow table while samples
//   of other flows run; a flow at rest is filed without its members' values.
// - settled: the members' information opinions and conflicts of the latest
//   quiet sample written out; they are left unsettled until something reads
//   them (settle_quiet_sample).
// - the stages: the four steps of one sample (information.cpp,
//   trust_update.cpp, final_opinion.cpp); the drivers: what runs them over a
//   batch, the batch's loop (batch.cpp) and the quiet stretch
//   (quiet_stretch.cpp). The rules both use are in ensemble/math/.
// - the batch's settings: the public settings as the batch found them at its
//   start (settings_), which is all that it reads of them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "ensemble/flow_table.hpp"
#include "ensemble/math/rules.hpp"
#include "ensemble/rest_state.hpp"
#include "model/bsl_sm.hpp"
#include "model/shared_array.hpp"
#include "opinion/opinion.hpp"

namespace opix {

// The combiner keeps each registered model alive through this handle; a null
// handle can only stand in `slmodels_dict`. Dropping a handle (or an array's
// owner) may run arbitrary code that calls back into the combiner, so the
// combiner never drops one while it holds `model_lock` or while `models` or
// `slmodels_dict` is half changed: what leaves the registry is moved out
// first and let go after the lock.
using ModelRef = std::shared_ptr<BSL_SM>;

// The base-rate modes, the values of `base_rate_choice`: the previous
// prediction is every model's base rate and the reference belief ("prior"), or
// the most trusted model's probability is the base rate and the models' mean
// the reference ("trust"). Other values leave the base rates as they are.
inline constexpr std::int32_t base_rate_prior = 0;
inline constexpr std::int32_t base_rate_trust = 1;

// The settings of the no-argument combiner, OPIX(): r = 5 lets a penalty grow
// over five conflicts to half of m. The five-value constructor has no defaults
// here; Python's keyword defaults for it (bindings) take r = 1, half of m at
// the first conflict.
inline constexpr float default_conflict_threshold = 0.15f;
inline constexpr float default_m = 0.5f;
inline constexpr float default_r = 5.0f;
inline constexpr float default_trust_restore_speed = 0.5f;

// The processor's own prefetching follows about this many rows read side by
// side; code that reads more at once reads fewer at a time or prefetches.
inline constexpr std::size_t rows_followed = 8;

// A flow met for the first time in a batch starts from this previous
// prediction, which is also its base rate in every mode that keeps it.
inline constexpr float flow_start_prediction = 0.49f;

using Trace = std::vector<std::vector<float>>;

// How a sample's stages count the models. Small ensembles get a count fixed
// at compile time, `Models<n>`, so that the loops over the models unroll and
// their values stay in registers; larger ones a run-time `std::size_t`. When
// one model object stands under two names, `SharedModels`: a run-time count
// whose entries reach the batch's copies through the entry-to-copy map.
template <std::size_t n>
using Models = std::integral_constant<std::size_t, n>;
struct SharedModels {
    std::size_t n;
    constexpr operator std::size_t() const { return n; }
};
template <class Count>
inline constexpr bool fixed_count = !std::is_same_v<Count, std::size_t> && !std::is_same_v<Count, SharedModels>;
// Every count a stage is compiled for (the source files of the stages
// instantiate their templates for each).
// clang-format off: one line of the list would break between its first two entries
#define OPIX_FOR_EACH_MODEL_COUNT(X)                                                                        \
    X(Models<2>) X(Models<3>) X(Models<4>) X(Models<5>) X(Models<6>) X(Models<7>) X(Models<8>) X(std::size_t) \
    X(SharedModels)
// clang-format on

class OPIX {
public:
    static constexpr std::int32_t max_models = std::numeric_limits<std::int32_t>::max() - 1;

    OPIX();
    OPIX(float conflict_threshold, float m, float r, float trust_restore_speed, std::int32_t base_rate_choice);
    OPIX(const OPIX&) = delete;
    OPIX& operator=(const OPIX&) = delete;

    // Registry, each under model_lock; what they remove is released after it.
    void add_model(ModelRef model);
    void remove_model(std::string name);
    void clear_all_models();
    void clear_bonuses();

    std::string to_string() const;

    // Batches, under model_lock: one class-1 probability, or one label, per
    // entry of the output.
    void predict_proba(std::span<float> class1_predictions);
    void predict(std::span<std::uint8_t> predicted_labels);

    // Settings, which a batch reads once, at its start (settings_).
    float conflict_threshold;
    float m;
    float r;
    float trust_restore_speed;
    std::int32_t base_rate_choice;
    bool enable_debugging = false;
    bool compare_to_true_labels = false;
    bool multi_flow = false;
    // With flows, whether the flow table outlives the batch (kept_flows.cpp):
    // off, every batch starts with no flow filed.
    bool keep_flows = false;

private:
    // The settings as a batch (or a flow put back) found them at its start:
    // what it reads of them, so that another thread that changes one
    // meanwhile changes the next batch, not part of this one. It stands next
    // to the settings it copies: placed with the batch's private state below,
    // it made batches without flows whose models disagree 3-4% slower in
    // paired runs (GCC 12, AMD EPYC), for the same instructions.
    struct BatchSettings {
        float conflict_threshold = 0.0f;
        float m = 0.0f;
        float r = 0.0f;
        float trust_restore_speed = 0.0f;
        std::int32_t base_rate_choice = 0;
        bool enable_debugging = false;
        bool compare_to_true_labels = false;
        bool multi_flow = false;
        bool keep_flows = false;
    };
    BatchSettings settings_;

public:
    SharedArray<const std::uint8_t> true_labels;  // one byte per sample: 1 true, 0 false
    SharedArray<const std::int64_t> id_list;

    // Registry: the member models, in order of registration and by name.
    std::mutex model_lock;
    std::vector<ModelRef> models;
    std::unordered_map<std::string, ModelRef> slmodels_dict;
    std::int32_t nb_of_classifiers = 0;

    // Carried state: what the latest sample left, which the next batch
    // goes on from (or inspects).
    Opinion reference_opinion;
    Opinion final_opinion;
    float previous_prediction = 0.0f;
    // Any value works as a start; the most negative id is the least likely to
    // be a real flow that would then resume the state filed under it.
    std::int64_t previous_flow_id = std::numeric_limits<std::int64_t>::min();
    FlowTable flow_states;
    std::vector<Opinion> discounted_opinions;
    std::vector<float> fusion_weights;  // one per model, then the prior's share
    std::int32_t conflicting_models = 0;
    std::int64_t iteration = 0;

    // Traces of the debugging mode: one list per model (the uncertainty, and
    // in mode 0 the weights, have one more for the final opinion).
    Trace slm_dist_to_avg;
    Trace slm_uncertainty;
    Trace slm_penalties;
    Trace slm_weights;

    // Kept flows (kept_flows.cpp), each under model_lock. A flow's state is
    // all that its later samples depend on; its last use dates it for eviction.
    struct KeptFlow {
        std::int64_t id;
        std::uint64_t last_used;
        FlowState state;
    };
    std::vector<KeptFlow> kept_flows();  // in the order of their ids
    FlowState kept_flow(std::int64_t id);
    void put_kept_flow(std::int64_t id, const FlowState& state, std::uint64_t last_used);
    void forget_flows(std::span<const std::int64_t> ids);
    // The live state belongs to no flow to keep (that from before the first
    // one): the next sample does not file it.
    void drop_live_flow();
    // Samples evaluated with kept flows, which date each flow's last use.
    std::uint64_t kept_samples = 0;
    // fusion_weights from the models' own trust, as a batch works them out at
    // its start (final_opinion.cpp).
    void compute_fusion_weights();

private:
    void take_settings() {
        settings_ = {
            conflict_threshold,     m,          r,         trust_restore_speed, base_rate_choice, enable_debugging,
            compare_to_true_labels, multi_flow, keep_flows};
    }

    // The stages of a sample, one source file each, each for the batch's
    // model count `n` (see with_model_count): they read settings_ and write
    // the members (member(n, i)) and what the signature says, and call the
    // rules (ensemble/math/), never the drivers.
    // Stage 1 (information.cpp): from the sample's probabilities and the
    // previous prediction or (mode 1) the modified trusts, the members'
    // information opinions, written over the quiet sample left unwritten;
    // returns the sample's common base rate.
    template <class Count>
    float compute_information_opinions(Count n, std::size_t sample);
    // Stage 2: reference_opinion and the members' conflicts; returns their
    // average.
    template <class Count>
    float compute_reference_opinion(Count n, float base_rate);
    std::int32_t most_trusted_model() const;
    void set_base_rates(float base_rate);
    // Stage 3 (trust_update.cpp): from the conflicts and their average, the
    // members' counts, bonuses, penalties, modified trusts, discounted
    // opinions and conflict counters, conflicting_models and rest_.
    template <class Count>
    void update_trust(Count n, std::size_t sample, float average);
    // Stage 4 (final_opinion.cpp): from the members' opinions and
    // fusion_weights, writes discounted_opinions, final_opinion and
    // previous_prediction, which it returns.
    void gather_discounted_opinions();
    template <class Count>
    float compute_final_opinion(Count n, float base_rate);
    // The drivers: the batch's loop and the flows (batch.cpp), the quiet
    // stretch and the flow rows (quiet_stretch.cpp). They call the stages and
    // the rules; the stages call none of them.
    // Quiet stretches (quiet_stretch.cpp): no model in conflict, so a sample
    // needs only the conflict test and the weighted sum.
    // Mode 1 also needs a most trusted model, which the evaluation looks for
    // (without one, it leaves the sample to the plain path).
    bool quiet_way_applies() const {
        return !settings_.enable_debugging && !models_repeated_ &&
               (settings_.base_rate_choice == base_rate_prior || settings_.base_rate_choice == base_rate_trust);
    }
    bool quiet_sample_applies() const { return conflicting_models == 0 && quiet_way_applies(); }
    // With flows, each flow has a conflict state of its own: a stretch is
    // made of groups of samples of different flows, those at rest evaluated
    // side by side and the others in their turn by the per-sample way.
    // Without flows, a stretch in mode 0 may also start with counts that its
    // first sample ends (counts_end_next).
    bool quiet_stretch_applies() const {
        if (settings_.multi_flow) return quiet_way_applies();
        return quiet_way_applies() && (conflicting_models == 0 || counts_end_next());
    }
    // In mode 0, whether a sample that puts no model in conflict would end
    // every conflict count left (restored_count) and with it the last
    // conflicting model: its result is then a quiet sample's.
    bool counts_end_next() const;
    // Evaluates up to `count` samples from `first` on: stretches of quiet
    // samples and, between them, by the per-sample way, the samples that put a
    // model in conflict and those after them until a stretch may start again.
    // Writes their probabilities to `out` (and nothing past them), leaves the
    // state as the plain path would and returns how many: fewer than `count`
    // in mode 1 without a most trusted model, where the samples short of a
    // group at the end meet a conflict, or on an error (with `iteration` at
    // the failing sample). Labels are made from at most quiet_block at a time.
    static constexpr std::size_t quiet_block = 64;
    std::size_t evaluate_quiet_samples(std::size_t first, std::size_t count, float* out);
    // The same with flows: it stops only short of a group's length before
    // `count` (or on an error, with `iteration` at the failing sample).
    std::size_t evaluate_quiet_flow_samples(std::size_t first, std::size_t count, float* out);
    // The same for the one sample `sample`, scalar (a block of one would cost
    // more in loop set-up than the sample): whether it is quiet, and then its
    // probability.
    bool evaluate_quiet_sample(std::size_t sample, float& probability);
    void commit_quiet_sample(std::size_t sample, float base_rate, float reference, float weighted_sum,
                             float probability);
    // Its final opinion, the weighted sum of the batch's fusion weights.
    float quiet_weighted_sum(std::size_t sample) const;
    void set_quiet_final_opinion(float weighted_sum, float base_rate);
    // What such a sample leaves in the members besides: each model whose
    // count ends is back at rest, and its information opinion of `sample`
    // with `base_rate` discounted by the rest trust.
    void end_counts(std::size_t sample, float base_rate);
    void discount_at_rest(std::size_t model, std::size_t sample, float base_rate);
    void settle_quiet_sample() noexcept;
    // The debugging printout and the traces of a sample, a part after each
    // stage (printout.cpp).
    void print_sample_start(std::size_t sample, bool flows, std::int64_t flow_id) const;
    void print_information_opinions();
    void print_reference_opinion() const;
    void print_trust_update(float average) const;
    void print_final_opinion();
    void record_trust_update(float average);
    void record_final_opinion();
    // Batch and flows (batch.cpp).
    void reset_batch();
    // Calls `body` with the batch's model count in the form the stages take.
    template <class Body>
    decltype(auto) with_model_count(Body&& body) {
        const std::size_t n = models.size();
        if (models_repeated_) return body(SharedModels{n});
        switch (n) {
            case 2: return body(Models<2>{});
            case 3: return body(Models<3>{});
            case 4: return body(Models<4>{});
            case 5: return body(Models<5>{});
            case 6: return body(Models<6>{});
            case 7: return body(Models<7>{});
            case 8: return body(Models<8>{});
            default: return body(n);
        }
    }
    // A sample: with flows, its flow's state is filed and restored around it.
    template <class Count>
    float evaluate_sample(Count n, std::size_t sample);
    // evaluate_sample with the batch's model count.
    float evaluate_plain_sample(std::size_t sample);
    // The four stages, with the debugging printout between them.
    template <class Count>
    float evaluate_stages(Count n, std::size_t sample);
    // A sample whose flow's state the combiner holds already; one known to
    // put a model in conflict skips the test for a quiet sample.
    float evaluate_loaded_flow_sample(std::size_t sample, bool in_conflict);
    void save_flow_state(std::int64_t flow_id);
    // The members' state written to the flow's row.
    void file_flow(FlowTable::Row row);
    void load_flow_state(std::int64_t flow_id);
    void load_flow_row(FlowTable::Row row);
    void reset_flow_state();

    // The batch's private state.

    // Of kept flows: the live state is filed already (or is no flow's), so
    // the next sample does not file it again over what was put meanwhile.
    bool live_flow_filed_ = false;
    // A kept flow is dated as it is filed, by the sample it was filed for:
    // the batch's samples are counted from its start, `first_date_` the date
    // of its sample 0 and `live_date_` that of the live state's latest sample.
    std::uint64_t first_date_ = 0;
    std::uint64_t live_date_ = 0;
    bool kept_batch_ = false;
    void start_kept_flows(std::size_t samples);
    void file_kept_live_flow(std::int64_t flow_id);
    void file_kept_flows();
    void date_flow(FlowTable::Row row, std::size_t sample) {
        if (settings_.keep_flows) flow_states.last_used(row) = first_date_ + sample;
    }

    // The arrays a batch reads, held for its whole duration so that a property
    // reassigned meanwhile cannot release them under it, and let go only after
    // the lock. Storage is reused.
    struct BatchInputs {
        std::vector<SharedArray<const float>> predictions;  // one per model
        SharedArray<const std::uint8_t> true_labels;
        SharedArray<const std::int64_t> id_list;
    };
    BatchInputs batch_;
    std::vector<const float*> prediction_rows_;  // the data of batch_.predictions, where the stages read them
    // The batch works on copies of its models' numbers, one per distinct
    // model object: `member(i)` of entry i of `models`. A model object
    // registered twice has one copy that both of its entries reach, as both
    // reach the one object.
    std::vector<MemberState> members_;
    std::vector<BSL_SM*> member_objects_;                  // where each copy is written back; empty outside a batch
    std::vector<std::uint32_t> member_of_;                 // per entry of `models`
    std::vector<BSL_SM*> sorted_objects_;                  // scratch of the batch start
    bool models_repeated_ = false;                         // one model object registered under two names
    FlowTable::Row loaded_flow_row_ = FlowTable::missing;  // where the current flow's state came from
    // What no penalty makes of each member's trust, and what is known of the
    // members' rest.
    std::vector<Opinion> rest_trust_;
    RestState rest_;
    // The members' information opinions and conflicts of the latest quiet
    // sample are written only when something reads them (settle_quiet_sample).
    std::optional<QuietSample> unsettled_;
    std::vector<float> sample_scratch_;  // one entry per model
    // A sample of a filed flow in mode 0, evaluated on the flow's row
    // (quiet_stretch.cpp): its probability and final opinion; false, with
    // nothing changed, for a sample that the per-sample way must take.
    struct RowSample {
        float probability;
        Opinion final;
    };
    template <class Count>
    bool evaluate_flow_row_sample(Count n, FlowTable::Row flow, std::size_t sample, RowSample& result);
    // Of a flow filed away from rest, the last step of filing it: writes to
    // its header the models whose counts a sample of it that puts no model in
    // conflict ends, when they are its last (FlowTable::ending_models).
    void file_ending_models(FlowTable::Row flow);
    std::vector<float> row_scratch_;        // four entries per model
    std::vector<float> trust_factors_;      // of compute_fusion_weights: the trusts, their complements, the products
    std::vector<float> effective_weights_;  // of the sample printed last

    MemberState& member(std::size_t entry) { return members_[member_of_[entry]]; }
    const MemberState& member(std::size_t entry) const { return members_[member_of_[entry]]; }
    // The same for a stage: without a shared copy, entry i has copy i.
    template <class Count>
    MemberState& member(Count, std::size_t entry) {
        if constexpr (std::is_same_v<Count, SharedModels>)
            return member(entry);
        else
            return members_[entry];
    }
    void load_members();
    void store_members() noexcept;
    // A flow whose members are all at rest is filed and brought back without
    // copying their values. (A model registered twice is never taken for at
    // rest: its entries share one copy.)
    bool all_members_at_rest() const { return !models_repeated_ && all_at_rest(members_, rest_trust_.data()); }
    std::int32_t most_trusted_at_rest() const;
    void put_members_at_rest();

    template <class Store>
    void run_batch(std::size_t samples, Store store, float* probabilities);
    void check_batch_inputs(std::size_t samples) const;
    void hold_batch_inputs();
    void detach_batch_inputs(BatchInputs& into) noexcept;
    void recycle_batch_storage(BatchInputs& emptied) noexcept;
    bool has_true_label(std::size_t sample, bool value) const;
    // Appends to one list of a trace; a list that is missing (the traces are
    // public, and another thread may replace them during the batch) is skipped.
    static void append_trace(Trace& trace, std::size_t list, float value);
};

}  // namespace opix
