// A batch: the lock, the batch start, the per-sample driver and the per-flow
// evaluation state.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "ensemble/opix.hpp"

namespace opix {

void OPIX::predict_proba(std::span<float> class1_predictions) {
    run_batch(class1_predictions.size(),
              [&](std::size_t sample, float probability) { class1_predictions[sample] = probability; });
}

void OPIX::predict(std::span<std::uint8_t> predicted_labels) {
    run_batch(predicted_labels.size(), [&](std::size_t sample, float probability) {
        predicted_labels[sample] = probability >= 0.5f ? 1 : 0;  // NaN gives 0
    });
}

template <class Store>
void OPIX::run_batch(std::size_t samples, Store store) {
    std::lock_guard<std::mutex> lock(model_lock);
    hold_batch_inputs(samples);
    struct Release {
        OPIX& self;
        ~Release() { self.release_batch_inputs(); }
    } release{*this};

    reset_batch();
    // On an error the samples before the failing one keep their results and
    // `iteration` stays at the failing one.
    for (iteration = 0; static_cast<std::size_t>(iteration) < samples; ++iteration)
        store(static_cast<std::size_t>(iteration), evaluate_sample());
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
    throw std::invalid_argument(named + " " + held + " but the batch has " + std::to_string(samples) +
                                " samples" + because);
}

}  // namespace

// Refuses a batch that would read past an array, before anything changes,
// and takes the batch's own references to the arrays it reads.
void OPIX::hold_batch_inputs(std::size_t samples) {
    if (samples > 0) {
        if (models.empty())
            throw std::invalid_argument("cannot evaluate a batch of " + std::to_string(samples) +
                                        " samples: no model is registered");
        for (const ModelRef& model : models)
            require_entries("prediction_cache", model.get(), model->prediction_cache.is_set(),
                            model->prediction_cache.size, samples, "");
        if (multi_flow)
            require_entries("id_list", nullptr, id_list.is_set(), id_list.size, samples, " (multi_flow is on)");
        if (compare_to_true_labels)
            require_entries("true_labels", nullptr, true_labels.is_set(), true_labels.size, samples,
                            " (compare_to_true_labels is on)");
    }
    for (const ModelRef& model : models) batch_.predictions.push_back(model->prediction_cache);
    batch_.true_labels = true_labels;
    batch_.id_list = id_list;
}

void OPIX::release_batch_inputs() {
    batch_.predictions.clear();  // keeps its storage for the next batch
    batch_.true_labels = {};
    batch_.id_list = {};
}

void OPIX::append_trace(Trace& trace, std::size_t list, float value) {
    if (list < trace.size()) trace[list].push_back(value);
}

void OPIX::reset_batch() {
    slm_dist_to_avg.clear();
    slm_weights.clear();
    slm_penalties.clear();
    slm_uncertainty.clear();

    // Recounted, so that the number always agrees with the counts that the
    // models carry over from the previous batch.
    conflicting_models = 0;
    for (const ModelRef& model : models) conflicting_models += model->conflict_count != 0.0f ? 1 : 0;

    compute_fusion_weights();

    if (enable_debugging) {
        const std::size_t n = models.size();
        slm_dist_to_avg.resize(n);
        slm_weights.resize(base_rate_choice == 0 ? n + 1 : n);
        slm_uncertainty.resize(n + 1);
        slm_penalties.resize(n);
    }

    flow_states.clear();

    for (const ModelRef& model : models) {
        model->pcumulative_conflict = 0;
        model->pconflict_TP = 0;
        model->ncumulative_conflict = 0;
        model->nconflict_TN = 0;
    }
}

float OPIX::evaluate_sample() {
    const auto sample = static_cast<std::size_t>(iteration);
    // The length was checked at the batch start; the second test only guards
    // against multi_flow being switched on by another thread meanwhile.
    const bool flows = multi_flow && sample < batch_.id_list.size;
    const std::int64_t flow_id = flows ? batch_.id_list.data[sample] : 0;

    if (enable_debugging) {
        std::puts("--------------------------------------------");
        print_message("Iteration %lld\n", static_cast<long long>(iteration));
        if (flows) print_message("Flow ID: %lld \n", static_cast<long long>(flow_id));
    }
    if (flows) {
        save_flow_state(previous_flow_id);
        load_flow_state(flow_id);
    }

    compute_information_opinions();
    compute_reference_opinion();
    update_trust();
    const float probability = compute_final_opinion();

    if (flows) previous_flow_id = flow_id;
    return probability;
}

void OPIX::save_flow_state(std::int64_t flow_id) {
    FlowState& state = flow_states[flow_id];
    const std::size_t n = models.size();
    state.previous_prediction = previous_prediction;
    state.conflicting_models = conflicting_models;
    state.conflict_counts.resize(n);
    state.bonuses.resize(n);
    state.penalties.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        state.conflict_counts[i] = models[i]->conflict_count;
        state.bonuses[i] = models[i]->bonus;
        state.penalties[i] = models[i]->penalty;
    }
}

void OPIX::load_flow_state(std::int64_t flow_id) {
    const auto entry = flow_states.find(flow_id);
    if (entry == flow_states.end()) {
        reset_flow_state();
        return;
    }
    const FlowState& state = entry->second;
    previous_prediction = state.previous_prediction;
    conflicting_models = state.conflicting_models;
    for (std::size_t i = 0; i < models.size(); ++i) {
        BSL_SM& model = *models[i];
        model.conflict_count = state.conflict_counts[i];
        model.bonus = state.bonuses[i];
        model.penalty = state.penalties[i];
        modify_trust(model.trust, model.penalty, model.modified_trust);
    }
}

void OPIX::reset_flow_state() {
    previous_prediction = 0.49f;
    set_base_rates(0.49f);
    for (const ModelRef& model : models) {
        model->penalty = 0.0f;
        model->bonus = 0.0f;
        model->modified_trust = model->trust;
        model->conflict = 0.0f;
        model->conflict_count = 0.0f;
    }
    conflicting_models = 0;
}

}  // namespace opix
