// A batch: the lock, the batch start, the per-sample driver and the per-flow
// evaluation state.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "ensemble/opix.hpp"
#include "support/print.hpp"
#include "support/vector_clones.hpp"

namespace opix {

namespace {

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

}  // namespace

void OPIX::predict_proba(std::span<float> class1_predictions) {
    run_batch(
        class1_predictions.size(),
        [&](std::size_t sample, float probability) { class1_predictions[sample] = probability; },
        class1_predictions.data());
}

void OPIX::predict(std::span<std::uint8_t> predicted_labels) {
    run_batch(
        predicted_labels.size(),
        [&](std::size_t sample, float probability) {
            predicted_labels[sample] = probability >= 0.5f ? 1 : 0;  // NaN gives 0
        },
        nullptr);
}

// `store` puts one probability in the output; quiet stretches write theirs
// straight to `probabilities` when the output is one.
template <class Store>
void OPIX::run_batch(std::size_t samples, Store store, float* probabilities) {
    // Dropping the last reference to an array can run arbitrary code (a
    // finalizer that calls back into this combiner), so the batch's own
    // references leave through this holder after the lock is released.
    BatchInputs finished;
    {
        std::lock_guard<std::mutex> lock(model_lock);
        struct Release {
            OPIX& self;
            BatchInputs& into;
            ~Release() {
                self.store_members();
                self.detach_batch_inputs(into);
            }
        } release{*this, finished};
        take_settings();
        hold_batch_inputs();
        check_batch_inputs(samples);

        reset_batch();
        if (settings_.keep_flows) start_kept_flows(samples);
        // On an error the samples before the failing one keep their results and
        // `iteration` stays at the failing one. Quiet stretches, where no model
        // is in conflict, take the short way.
        float quiet[quiet_block] = {};  // read back where a stretch ends mid-group
        for (iteration = 0; static_cast<std::size_t>(iteration) < samples;) {
            auto sample = static_cast<std::size_t>(iteration);
            if (quiet_stretch_applies()) {
                const std::size_t wanted = probabilities ? samples - sample : std::min(quiet_block, samples - sample);
                float* const into = probabilities ? probabilities + sample : quiet;
                std::size_t done = 0;
                try {
                    done = settings_.multi_flow ? evaluate_quiet_flow_samples(sample, wanted, into)
                                                : evaluate_quiet_samples(sample, wanted, into);
                } catch (...) {
                    // A sample of the stretch that took the per-sample way failed,
                    // the one at `iteration`: those before it keep their results.
                    if (!probabilities)
                        for (std::size_t k = sample; k < static_cast<std::size_t>(iteration); ++k)
                            store(k, quiet[k - sample]);
                    throw;
                }
                if (!probabilities)
                    for (std::size_t k = 0; k < done; ++k) store(sample + k, quiet[k]);
                iteration = static_cast<std::int64_t>(sample + done);
                if (done == wanted) continue;
                sample += done;  // this sample takes the per-sample way
            }
            store(sample, evaluate_plain_sample(sample));
            ++iteration;
        }
        if (settings_.keep_flows) file_kept_flows();
    }
    finished.predictions.clear();
    recycle_batch_storage(finished);
}

namespace {

// Refuses the batch when an array has fewer entries than it has samples; the
// message names the array, and the model when the array is a model's.
void require_entries(const char* array, const BSL_SM* model, bool set, std::size_t entries, std::size_t samples,
                     const char* because) {
    if (set && entries >= samples) return;
    std::string named = array;
    if (model) named += " of model \"" + model->name + "\"";
    const std::string held =
        set ? "holds " + std::to_string(entries) + " entries" : std::string("is not set (0 entries)");
    throw std::invalid_argument(named + " " + held + " but the batch has " + std::to_string(samples) + " samples" +
                                because);
}

std::string of_model(const char* field, const BSL_SM& model) {
    return std::string(field) + " of model \"" + model.name + "\"";
}

// Whether every entry is a probability, from the bits: those of the floats
// from +0 to 1 are the integers up to 0x3f800000, and every other float (any
// negative one, NaN, anything above 1) has larger bits, except -0, which
// counts as 0. One unsigned maximum per entry, the form that GCC vectorises.
[[gnu::always_inline]] inline bool all_probabilities(const float* values, std::size_t count) {
    constexpr std::uint32_t one = 0x3f800000u;
    constexpr std::uint32_t negative_zero = 0x80000000u;
    std::uint32_t largest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, values + i, sizeof bits);
        bits &= -static_cast<std::uint32_t>(bits != negative_zero);  // a mask: a select would not vectorise
        largest = std::max(largest, bits);
    }
    return largest <= one;
}

// The batch's first entry that is not a probability: the first model (in
// registration order) with one, and its first such sample; `models` when every
// entry is a probability. The entries are checked in short blocks of samples,
// each block across up to `rows_followed` models: memory then serves several
// rows at once, which a batch too large for the cache goes through about a
// third faster than one row after the other (more rows at once than the
// processor follows would be slower again). The processor's prefetching stops
// at each 4 KiB page, so every row is also asked for two blocks ahead, which
// takes about another seventh off; the first block asks for the first three,
// which a stream's micro-batch (a slice of a larger matrix, not in the cache
// yet) notices. A block that fails is searched entry by entry.
struct NonProbability {
    std::size_t model;
    std::size_t sample;
};
OPIX_VECTOR_CLONES NonProbability first_non_probability(const float* const* rows, std::size_t models,
                                                        std::size_t samples) {
    constexpr std::size_t block = 256;
    constexpr std::size_t line = 64 / sizeof(float);
    NonProbability found{models, 0};
    // Only a model before the one found so far can still come first.
    for (std::size_t first = 0; first < found.model; first += rows_followed)
        for (std::size_t start = 0; start < samples; start += block) {
            const std::size_t count = std::min(block, samples - start);
            for (std::size_t i = first; i < std::min(first + rows_followed, found.model); ++i) {
                for (std::size_t ahead = start ? start + 2 * block : 0; ahead < std::min(start + 3 * block, samples);
                     ahead += line)
                    __builtin_prefetch(rows[i] + ahead);
                if (!all_probabilities(rows[i] + start, count)) {
                    found = {i, start};
                    break;
                }
            }
        }
    if (found.model < models)
        while (all_probabilities(rows[found.model] + found.sample, 1)) ++found.sample;
    return found;
}

void require_setting(const char* name, float value, bool valid, const char* rule) {
    if (!valid) throw std::invalid_argument(std::string(name) + " is " + format_general(value) + "; " + rule);
}

}  // namespace

// Refuses, before anything changes, a batch that would read past an array or
// whose inputs would turn the evaluation into NaN for good: every probability
// must lie in [0, 1], every trust be a valid opinion, every bonus a number,
// and the penalty settings finite (a NaN penalty would stay in the state).
void OPIX::check_batch_inputs(std::size_t samples) const {
    if (samples == 0) return;
    if (models.empty())
        throw std::invalid_argument("cannot evaluate a batch of " + std::to_string(samples) +
                                    " samples: no model is registered");
    for (const ModelRef& model : models)
        require_entries("prediction_cache", model.get(), model->prediction_cache.is_set(), model->prediction_cache.size,
                        samples, "");
    if (settings_.multi_flow)
        require_entries("id_list", nullptr, batch_.id_list.is_set(), batch_.id_list.size, samples,
                        " (multi_flow is on)");
    if (settings_.compare_to_true_labels)
        require_entries("true_labels", nullptr, batch_.true_labels.is_set(), batch_.true_labels.size, samples,
                        " (compare_to_true_labels is on)");

    require_setting("m", settings_.m, std::isfinite(settings_.m), "the penalty ceiling must be a finite number");
    require_setting("r", settings_.r, std::isfinite(settings_.r) && settings_.r >= 0.0f,
                    "the half-penalty count must be finite and at least 0");
    require_setting("trust_restore_speed", settings_.trust_restore_speed,
                    std::isfinite(settings_.trust_restore_speed) && settings_.trust_restore_speed >= 0.0f,
                    "the trust restore speed must be finite and at least 0");

    // The rows are those the batch holds already (hold_batch_inputs), one per model.
    const NonProbability bad = first_non_probability(prediction_rows_.data(), models.size(), samples);
    for (std::size_t i = 0; i < models.size(); ++i) {
        const BSL_SM& model = *models[i];
        try {
            model.trust.validate_opinions();
        } catch (const std::range_error& error) {
            throw std::invalid_argument(of_model("trust", model) + " is " + model.trust.to_string() + "; " +
                                        error.what());
        }
        for (const auto& [field, bonus] :
             {std::pair{"nclass_bonus", model.nclass_bonus}, std::pair{"pclass_bonus", model.pclass_bonus}})
            if (std::isnan(bonus))
                throw std::invalid_argument(of_model(field, model) + " is nan; a bonus must be a number");

        if (i == bad.model)
            throw std::invalid_argument(of_model("prediction_cache", model) + " holds " +
                                        format_general(prediction_rows_[i][bad.sample]) + " at sample " +
                                        std::to_string(bad.sample) + "; class-1 probabilities must lie in [0, 1]");
    }
}

// The batch's own references to the arrays it reads, so that a property
// reassigned meanwhile cannot release them under it.
void OPIX::hold_batch_inputs() {
    for (const ModelRef& model : models) batch_.predictions.push_back(model->prediction_cache);
    for (const SharedArray<const float>& row : batch_.predictions) prediction_rows_.push_back(row.data);
    batch_.true_labels = true_labels;
    batch_.id_list = id_list;
}

// Leaves the combiner with no reference of the batch's: they move to `into`,
// which the caller drops once the lock is released.
void OPIX::detach_batch_inputs(BatchInputs& into) noexcept {
    prediction_rows_.clear();
    into.predictions.swap(batch_.predictions);
    into.true_labels = std::move(batch_.true_labels);
    into.id_list = std::move(batch_.id_list);
}

// Gives the emptied holder's storage back for the next batch, so that a batch
// of a settled combiner allocates nothing; skipped when another batch already
// runs, which then has storage of its own.
void OPIX::recycle_batch_storage(BatchInputs& emptied) noexcept {
    std::unique_lock<std::mutex> lock(model_lock, std::try_to_lock);
    if (lock.owns_lock() && batch_.predictions.capacity() < emptied.predictions.capacity())
        batch_.predictions.swap(emptied.predictions);
}

void OPIX::append_trace(Trace& trace, std::size_t list, float value) {
    if (list < trace.size()) trace[list].push_back(value);
}

// One copy per distinct model object. The quiet stretch evaluates each
// registered entry on its own; a model object registered twice shares its
// state between two entries, which only the per-sample path follows.
void OPIX::load_members() {
    const std::size_t n = models.size();
    member_objects_.clear();  // nothing to write back until the copies are made
    member_objects_.reserve(n);
    sorted_objects_.clear();
    for (const ModelRef& model : models) sorted_objects_.push_back(model.get());
    std::sort(sorted_objects_.begin(), sorted_objects_.end());
    models_repeated_ = std::adjacent_find(sorted_objects_.begin(), sorted_objects_.end()) != sorted_objects_.end();
    if (models_repeated_)
        sorted_objects_.erase(std::unique(sorted_objects_.begin(), sorted_objects_.end()), sorted_objects_.end());
    members_.resize(models_repeated_ ? sorted_objects_.size() : n);
    member_of_.resize(n);

    for (std::size_t i = 0; i < n; ++i) {
        std::size_t copy = i;
        if (models_repeated_)
            copy = static_cast<std::size_t>(
                std::lower_bound(sorted_objects_.begin(), sorted_objects_.end(), models[i].get()) -
                sorted_objects_.begin());
        member_of_[i] = static_cast<std::uint32_t>(copy);
    }
    if (models_repeated_)
        member_objects_.assign(sorted_objects_.begin(), sorted_objects_.end());
    else
        for (const ModelRef& model : models) member_objects_.push_back(model.get());
    for (std::size_t k = 0; k < members_.size(); ++k) members_[k] = *member_objects_[k];
}

void OPIX::store_members() noexcept {
    settle_quiet_sample();
    for (std::size_t k = 0; k < member_objects_.size(); ++k)
        static_cast<MemberState&>(*member_objects_[k]) = members_[k];
    member_objects_.clear();
}

void OPIX::reset_batch() {
    load_members();
    sample_scratch_.resize(models.size());
    row_scratch_.resize(4 * models.size());
    slm_dist_to_avg.clear();
    slm_weights.clear();
    slm_penalties.clear();
    slm_uncertainty.clear();

    // Recounted, so that the number always agrees with the counts that the
    // models carry over from the previous batch.
    conflicting_models = 0;
    for (std::size_t i = 0; i < models.size(); ++i) conflicting_models += member(i).conflict_count != 0.0f ? 1 : 0;

    compute_fusion_weights();

    if (settings_.enable_debugging) {
        const std::size_t n = models.size();
        slm_dist_to_avg.resize(n);
        slm_weights.resize(settings_.base_rate_choice == base_rate_prior ? n + 1 : n);
        slm_uncertainty.resize(n + 1);
        slm_penalties.resize(n);
    }

    if (!settings_.keep_flows) {
        flow_states.clear(models.size());
        live_flow_filed_ = false;
    }
    rest_trust_.resize(members_.size());
    bool fresh_flow_at_rest = !models_repeated_;
    for (std::size_t k = 0; k < members_.size(); ++k) {
        const Opinion& trust = members_[k].trust;
        rest_trust_[k] = trust;
        modify_trust(trust, 0.0f, rest_trust_[k]);
        fresh_flow_at_rest =
            fresh_flow_at_rest && bits(rest_trust_[k].b) == bits(trust.b) && bits(rest_trust_[k].d) == bits(trust.d);
    }
    rest_.start_batch(all_members_at_rest(), fresh_flow_at_rest, most_trusted_at_rest());

    for (MemberState& model : members_) {
        model.pcumulative_conflict = 0;
        model.pconflict_TP = 0;
        model.ncumulative_conflict = 0;
        model.nconflict_TN = 0;
    }
}

float OPIX::evaluate_plain_sample(std::size_t sample) {
    return with_model_count([&](auto n) { return evaluate_sample(n, sample); });
}

template <class Count>
float OPIX::evaluate_sample(Count n, std::size_t sample) {
    const bool flows = settings_.multi_flow;
    const std::int64_t flow_id = flows ? batch_.id_list.data[sample] : 0;

    if (settings_.enable_debugging) print_sample_start(sample, flows, flow_id);
    if (!flows) return evaluate_stages(n, sample);
    save_flow_state(previous_flow_id);
    load_flow_state(flow_id);
    return evaluate_loaded_flow_sample(sample, false);
}

template <class Count>
inline float OPIX::evaluate_stages(Count n, std::size_t sample) {
    const bool debugging = settings_.enable_debugging;
    const float base_rate = compute_information_opinions(n, sample);
    if (debugging) print_information_opinions();
    const float average = compute_reference_opinion(n, base_rate);
    if (debugging) print_reference_opinion();
    update_trust(n, sample, average);
    if (debugging) {
        print_trust_update(average);
        record_trust_update(average);
    }
    const float probability = compute_final_opinion(n, base_rate);
    if (debugging) {
        print_final_opinion();
        record_final_opinion();
    }
    return probability;
}

float OPIX::evaluate_loaded_flow_sample(std::size_t sample, bool in_conflict) {
    float probability = 0.0f;
    if (in_conflict || !(quiet_sample_applies() && evaluate_quiet_sample(sample, probability)))
        probability = with_model_count([&](auto n) { return evaluate_stages(n, sample); });
    previous_flow_id = batch_.id_list.data[sample];
    live_date_ = first_date_ + sample;
    return probability;
}

void OPIX::put_members_at_rest() {
    for (std::size_t k = 0; k < members_.size(); ++k) {
        MemberState& model = members_[k];
        model.conflict_count = 0.0f;
        model.penalty = 0.0f;
        model.bonus = 0.0f;
        modified_trust_of(model.trust, 0.0f, rest_trust_[k], model.modified_trust);
    }
    rest_.put_at_rest();
}

// Kept flows take one more step of their own, and dates (kept_flows.cpp).
void OPIX::save_flow_state(std::int64_t flow_id) {
    if (settings_.keep_flows) [[unlikely]]
        file_kept_live_flow(flow_id);
    else
        file_flow(flow_states.find_or_add(flow_id, loaded_flow_row_));
}

void OPIX::file_flow(FlowTable::Row row) {
    flow_states.previous_prediction(row) = previous_prediction;
    flow_states.conflicting_models(row) = conflicting_models;
    flow_states.set_rest(row, rest_.filed());
    if (rest_.members_at_rest()) return;
    float* counts = flow_states.conflict_counts(row);
    float* bonuses = flow_states.bonuses(row);
    float* penalties = flow_states.penalties(row);
    for (std::size_t i = 0; i < models.size(); ++i) {
        const MemberState& model = member(i);
        counts[i] = model.conflict_count;
        bonuses[i] = model.bonus;
        penalties[i] = model.penalty;
    }
    file_ending_models(row);
}

void OPIX::load_flow_state(std::int64_t flow_id) { load_flow_row(flow_states.find(flow_id)); }

void OPIX::load_flow_row(FlowTable::Row row) {
    loaded_flow_row_ = row;
    if (row == FlowTable::missing) {
        reset_flow_state();
        return;
    }
    previous_prediction = flow_states.previous_prediction(row);
    conflicting_models = flow_states.conflicting_models(row);
    if (flow_states.at_rest(row)) {
        if (!rest_.members_at_rest()) put_members_at_rest();
        return;
    }
    // Bringing back what was filed leaves the models with no count as they
    // were, at rest or not.
    rest_.load_filed(flow_states.rest_but_for_counts(row));
    const float* counts = flow_states.conflict_counts(row);
    const float* bonuses = flow_states.bonuses(row);
    const float* penalties = flow_states.penalties(row);
    for (std::size_t i = 0; i < models.size(); ++i) {
        const std::size_t copy = member_of_[i];
        MemberState& model = members_[copy];
        model.conflict_count = counts[i];
        model.bonus = bonuses[i];
        model.penalty = penalties[i];
        modified_trust_of(model.trust, model.penalty, rest_trust_[copy], model.modified_trust);
    }
}

void OPIX::reset_flow_state() {
    settle_quiet_sample();
    previous_prediction = flow_start_prediction;
    set_base_rates(flow_start_prediction);
    for (std::size_t i = 0; i < models.size(); ++i) {
        MemberState& model = member(i);
        model.penalty = 0.0f;
        model.bonus = 0.0f;
        model.modified_trust = model.trust;
        model.conflict = 0.0f;
        model.conflict_count = 0.0f;
    }
    conflicting_models = 0;
    rest_.start_fresh_flow();
}

}  // namespace opix
