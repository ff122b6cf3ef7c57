/*
 * Combines rows of per-model probabilities, batch after batch, into one probability or label per
 * sample, and saves and restores the state between batches. The constructor checks the
 * configuration and builds the combiner and the models it works on. Both combine overloads go
 * through run, which checks the batch, lends the arrays for one call and adds up the counters.
 * With flows, state is kept per id in the combiner's table; without them, a single live state sits
 * in the combiner and the models, and operations on flows are refused.
 */
#include "stream/stream.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "stream/state_format.hpp"
#include "support/print.hpp"
#include "support/vector_clones.hpp"

namespace opix {

namespace {

void require_setting(bool valid, const char* name, float value, const char* rule) {
    if (!valid) throw std::invalid_argument(std::string(name) + " is " + format_general(value) + "; " + rule);
}

// Holds the rules that a new stream and a restored one share, since decode_checkpoint constructs a
// Stream too. Trusts are not judged here but by set_initial_trust_opinion, while the models are
// built.
void check_config(const StreamConfig& config) {
    require_setting(!std::isnan(config.conflict_threshold), "conflict_threshold", config.conflict_threshold,
                    "it must be a number");
    require_setting(std::isfinite(config.m), "m", config.m, "it must be a finite number");
    require_setting(std::isfinite(config.r) && config.r >= 0.0f, "r", config.r, "it must be finite and at least 0");
    require_setting(std::isfinite(config.trust_restore_speed) && config.trust_restore_speed >= 0.0f,
                    "trust_restore_speed", config.trust_restore_speed, "it must be finite and at least 0");
    if (config.base_rate_choice != base_rate_prior && config.base_rate_choice != base_rate_trust)
        throw std::invalid_argument("base_rate_choice is " + std::to_string(config.base_rate_choice) +
                                    "; it must be 0 (prior) or 1 (trust)");
    if (config.models.empty()) throw std::invalid_argument("a stream needs at least one model");
    if (config.models.size() > static_cast<std::size_t>(OPIX::max_models))
        throw std::invalid_argument("a stream takes at most " + std::to_string(OPIX::max_models) + " models");
    // The views point into config.models, which outlives the set.
    std::set<std::string_view> names;
    for (const StreamModel& model : config.models) {
        if (!names.insert(model.name).second)
            throw std::invalid_argument("model name \"" + model.name + "\" appears twice; names must be unique");
        for (const auto& [field, bonus] :
             {std::pair{"nclass_bonus", model.nclass_bonus}, std::pair{"pclass_bonus", model.pclass_bonus}})
            if (!std::isfinite(bonus))
                throw std::invalid_argument(std::string(field) + " of model \"" + model.name + "\" is " +
                                            format_general(bonus) + "; a bonus must be a finite number");
    }
}

// The flow id the combiner keeps for itself.
constexpr std::int64_t reserved_id = std::numeric_limits<std::int64_t>::min();

// How many ids are the reserved one: a count, a loop that vectorises (a search
// that stops at the first would not); only a batch that holds one is searched,
// for the message.
OPIX_VECTOR_CLONES std::size_t reserved_ids(std::span<const std::int64_t> ids) {
    std::size_t count = 0;
    for (const std::int64_t id : ids) count += id == reserved_id ? 1 : 0;
    return count;
}

}  // namespace

Stream::Stream(StreamConfig config) : config_(std::move(config)) {
    check_config(config_);
    combiner_ = std::make_unique<OPIX>(config_.conflict_threshold, config_.m, config_.r, config_.trust_restore_speed,
                                       config_.base_rate_choice);
    for (const StreamModel& entry : config_.models) {
        // Shared with the combiner, so that run and snapshot see through models_ the same objects
        // the combiner works on.
        auto model = std::make_shared<BSL_SM>();
        model->name = entry.name;
        // A refused trust surfaces as std::range_error. It is turned into std::invalid_argument to
        // carry the model's name and because decode_checkpoint catches only that type.
        try {
            model->set_initial_trust_opinion(entry.b, entry.d, entry.u);
        } catch (const std::range_error& error) {
            throw std::invalid_argument("trust of model \"" + entry.name + "\": " + error.what());
        }
        model->set_bonuses(entry.nclass_bonus, entry.pclass_bonus);
        combiner_->add_model(model);
        models_.push_back(std::move(model));
    }
    combiner_->multi_flow = config_.flows;
    combiner_->keep_flows = config_.flows;
    // What the combiner holds before its first flow is no flow's state.
    combiner_->drop_live_flow();
    counters_.resize(models_.size());
    last_counters_.resize(models_.size());
}

// The snapshot was checked when it was decoded.
Stream::Stream(const StreamSnapshot& snapshot) : Stream(snapshot.config) {
    // The delegated constructor has already built the combiner and the models, so only counters
    // and state remain to be filled in.
    counters_ = snapshot.counters;
    combiner_->kept_samples = snapshot.kept_samples;
    if (!config_.flows) {
        combiner_->previous_prediction = snapshot.live.previous_prediction;
        for (std::size_t i = 0; i < models_.size(); ++i) {
            BSL_SM& model = *models_[i];
            model.conflict_count = snapshot.live.conflict_counts[i];
            model.bonus = snapshot.live.bonuses[i];
            // Must be set before modify_trust takes it as the offset. A trust of b 0.8, d 0.1, u
            // 0.1 with a penalty of 0.3 becomes b 0.5, d 0.4.
            model.penalty = snapshot.live.penalties[i];
            // Without flows the modified trust is always what the penalty makes of the trust.
            modify_trust(model.trust, model.penalty, model.modified_trust);
        }
        return;
    }
    // last_used is passed on as saved, so that evict ranks the flows as it would have before the
    // restore.
    for (const OPIX::KeptFlow& flow : snapshot.flows) combiner_->put_kept_flow(flow.id, flow.state, flow.last_used);
}

// Runs before anything is lent or changed, so a refused batch leaves the stream as it was. One
// length holds throughout: each row, the flow ids if the stream has flows, and the labels if given
// must have one entry per sample.
void Stream::check_batch(std::span<const std::span<const float>> rows, std::span<const std::int64_t> flow_ids,
                         std::span<const std::uint8_t> true_labels, std::size_t samples) const {
    if (rows.size() != models_.size())
        throw std::invalid_argument("the batch has " + std::to_string(rows.size()) +
                                    " rows of probabilities but the stream has " + std::to_string(models_.size()) +
                                    " models");
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].size() != samples)
            throw std::invalid_argument("the probabilities of model \"" + models_[i]->name + "\" hold " +
                                        std::to_string(rows[i].size()) + " entries but the batch has " +
                                        std::to_string(samples) + " samples");
    if (config_.flows && flow_ids.size() != samples)
        throw std::invalid_argument("the stream has flows: the batch needs one flow id per sample (" +
                                    std::to_string(samples) + "), got " + std::to_string(flow_ids.size()));
    if (!config_.flows && !flow_ids.empty())
        throw std::invalid_argument("the stream has no flows: a batch takes no flow ids");
    if (reserved_ids(flow_ids) != 0) {
        const auto sample =
            static_cast<std::size_t>(std::find(flow_ids.begin(), flow_ids.end(), reserved_id) - flow_ids.begin());
        throw std::invalid_argument("flow id " + std::to_string(reserved_id) + " at sample " + std::to_string(sample) +
                                    " is the smallest int64, which the combiner keeps for itself");
    }
    // Empty labels mean that none were given; run then switches the comparison off.
    if (!true_labels.empty() && true_labels.size() != samples)
        throw std::invalid_argument("the batch has " + std::to_string(samples) + " samples but " +
                                    std::to_string(true_labels.size()) + " true labels");
}

namespace {

// The arrays of one batch, lent to the combiner for the call only: the
// handles own nothing (the caller keeps the memory alive meanwhile).
template <class T>
SharedArray<const T> lent(std::span<const T> values) {
    // The aliasing constructor pairs an empty owner with a non-null pointer: nothing is counted or
    // freed, yet the pointer does not compare equal to null. Only the marker's address matters,
    // not its value.
    static int marker;
    return {values.data(), values.size(), std::shared_ptr<void>(std::shared_ptr<void>(), &marker)};
}

}  // namespace

template <class Output>
void Stream::run(std::span<const std::span<const float>> rows, std::span<const std::int64_t> flow_ids,
                 std::span<const std::uint8_t> true_labels, Output output) {
    check_batch(rows, flow_ids, true_labels, output.size());
    // Takes the loans back on every way out, also when the combiner throws; otherwise the handles
    // would point into memory the caller may free after the call. Declared before the first loan,
    // so that a failure halfway is covered too.
    struct Unlend {
        Stream& self;
        ~Unlend() {
            for (const auto& model : self.models_) model->prediction_cache = {};
            self.combiner_->id_list = {};
            self.combiner_->true_labels = {};
        }
    } unlend{*this};
    for (std::size_t i = 0; i < models_.size(); ++i) models_[i]->prediction_cache = lent(rows[i]);
    if (config_.flows) combiner_->id_list = lent(flow_ids);
    combiner_->compare_to_true_labels = !true_labels.empty();
    combiner_->true_labels = lent(true_labels);
    // Decided at compile time, so each instantiation holds only the call that takes its element
    // type.
    if constexpr (std::is_same_v<typename Output::value_type, float>)
        combiner_->predict_proba(output);
    else
        combiner_->predict(output);
    // Not reached if the combiner throws. The models' counters are taken as those of this batch
    // alone: with 3 conflicts in one batch and 2 in the next, last_counters_ ends at 2 and
    // counters_ at 5.
    for (std::size_t i = 0; i < models_.size(); ++i) {
        const BSL_SM& model = *models_[i];
        last_counters_[i] = {model.pcumulative_conflict, model.pconflict_TP, model.ncumulative_conflict,
                             model.nconflict_TN};
        counters_[i].pcumulative_conflict += model.pcumulative_conflict;
        counters_[i].pconflict_TP += model.pconflict_TP;
        counters_[i].ncumulative_conflict += model.ncumulative_conflict;
        counters_[i].nconflict_TN += model.nconflict_TN;
    }
}

void Stream::combine(std::span<const std::span<const float>> rows, std::span<const std::int64_t> flow_ids,
                     std::span<const std::uint8_t> true_labels, std::span<float> probabilities) {
    run(rows, flow_ids, true_labels, probabilities);
}

void Stream::combine(std::span<const std::span<const float>> rows, std::span<const std::int64_t> flow_ids,
                     std::span<const std::uint8_t> true_labels, std::span<std::uint8_t> labels) {
    run(rows, flow_ids, true_labels, labels);
}

// Sorted here, so that callers get ascending ids whatever order the table keeps.
std::vector<std::int64_t> Stream::flow_ids() const {
    std::vector<std::int64_t> ids = combiner_->flow_states.ids();
    std::sort(ids.begin(), ids.end());
    return ids;
}

void Stream::require_flows(const char* operation) const {
    if (!config_.flows) throw std::invalid_argument(std::string("the stream has no flows to ") + operation);
}

void Stream::forget(std::span<const std::int64_t> ids) {
    require_flows("forget");
    combiner_->forget_flows(ids);
}

void Stream::evict(std::size_t keep) {
    require_flows("evict");
    const FlowTable& table = combiner_->flow_states;
    if (table.size() <= keep) return;
    // Pairs compare by last_used first and by id second, so among equally old flows the smaller id
    // goes first.
    std::vector<std::pair<std::uint64_t, std::int64_t>> ages;
    ages.reserve(table.size());
    for (FlowTable::Row row = 0; row < table.size(); ++row) ages.emplace_back(table.last_used(row), table.id(row));
    const auto gone = static_cast<std::ptrdiff_t>(table.size() - keep);
    // The table holds more than `keep` flows here, so gone is at least 1 and the position is
    // valid. With 5 flows and keep 3, gone is 2: index 1 gets its sorted element, which leaves the
    // two oldest at indices 0 and 1 without a full sort.
    std::nth_element(ages.begin(), ages.begin() + gone - 1, ages.end());
    std::vector<std::int64_t> ids;
    ids.reserve(static_cast<std::size_t>(gone));
    for (auto it = ages.begin(); it != ages.begin() + gone; ++it) ids.push_back(it->second);
    combiner_->forget_flows(ids);
}

StreamSnapshot Stream::snapshot() const {
    StreamSnapshot snapshot{config_, counters_, combiner_->kept_samples, {}, {}};
    if (config_.flows) {
        snapshot.flows = combiner_->kept_flows();
        return snapshot;
    }
    snapshot.live.previous_prediction = combiner_->previous_prediction;
    for (const auto& model : models_) {
        // Counted from the very values stored next to it, which is the agreement read_state
        // demands.
        snapshot.live.conflicting_models += model->conflict_count != 0.0f ? 1 : 0;
        snapshot.live.conflict_counts.push_back(model->conflict_count);
        snapshot.live.bonuses.push_back(model->bonus);
        snapshot.live.penalties.push_back(model->penalty);
    }
    return snapshot;
}

std::string Stream::checkpoint() const { return encode_checkpoint(snapshot()); }

// Decoding does all the checks, so a refused checkpoint throws before the returned stream is
// built.
std::unique_ptr<Stream> Stream::restore(std::string_view checkpoint) {
    return std::make_unique<Stream>(decode_checkpoint(checkpoint));
}

std::string Stream::flow_state(std::int64_t id) const {
    require_flows("export");
    return encode_flow_state(config_, id, combiner_->kept_flow(id));
}

void Stream::put_flow_states(std::span<const std::pair<std::int64_t, std::string_view>> states) {
    require_flows("take");
    // All states are decoded and compared before the first one is put, so one that is refused
    // leaves the combiner unchanged.
    std::vector<std::pair<std::int64_t, FlowState>> decoded;
    decoded.reserve(states.size());
    for (const auto& [id, bytes] : states) {
        decoded.push_back(decode_flow_state(config_, bytes));
        // The state carries its own id; without this comparison a mixed-up pair would give one
        // flow the history of another.
        if (decoded.back().first != id)
            throw std::invalid_argument("the state given for flow " + std::to_string(id) + " is that of flow " +
                                        std::to_string(decoded.back().first));
    }
    // Newer than every sample so far; as new as the next one.
    for (const auto& [id, state] : decoded) combiner_->put_kept_flow(id, state, combiner_->kept_samples + 1);
}

}  // namespace opix
