// The quiet stretch: while no model is in conflict, a sample changes no trust,
// no count and no penalty, and its final opinion is the weighted sum of the
// batch's fusion weights. Such samples are evaluated here straight from the
// prediction arrays, with the same float32 operations in the same order as the
// four stages would do them, so with the same bits; the models and the
// combiner are brought up to date once, from the last sample of the stretch
// (with flows, each flow's previous prediction as its sample goes by).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "ensemble/math/lanes.hpp"
#include "ensemble/opix.hpp"
#include "support/vector_clones.hpp"

namespace opix {

namespace {

constexpr std::size_t group = lane_count;

// Eight samples' probabilities from the n models' rows, from `at` on.
struct Predictions {
    const float* const* rows;
    std::size_t n;
    std::size_t samples;  // the entries each row has for the stretch, from the batch's start
    OPIX_LANES Lanes operator()(std::size_t model, std::size_t at) const { return load(rows[model] + at); }
    // Asks the memory for a model's entry at `at` (or the row's last one),
    // ahead of its use.
    OPIX_LANES void prefetch(std::size_t model, std::size_t at) const {
        __builtin_prefetch(rows[model] + std::min(at, samples - 1));
    }
};

// How far ahead of the weighted sums the rows are prefetched when there are
// more of them than the processor's own prefetching follows.
constexpr std::size_t prefetch_ahead = 64;

// Stage 4's weighted sums and stage 2's mode-1 reference belief of eight
// samples (weighted_sum, mean_belief).
OPIX_LANES Lanes weighted_sum_of(Predictions predictions, std::size_t at, const float* weights) {
    const auto probability = [&](std::size_t i) __attribute__((always_inline)) { return predictions(i, at); };
    return weighted_sum<Lanes>(predictions.n, probability, weights);
}
OPIX_LANES Lanes mean_of(Predictions predictions, std::size_t at, float models_count) {
    const auto probability = [&](std::size_t i) __attribute__((always_inline)) { return predictions(i, at); };
    return mean_belief<Lanes>(predictions.n, probability, models_count);
}

// Stage 3's conflict test of eight samples (any_in_conflict).
OPIX_LANES LaneMask in_conflict(Predictions predictions, std::size_t at, Lanes reference, Lanes threshold,
                                float models_count) {
    const auto probability = [&](std::size_t i) __attribute__((always_inline)) { return predictions(i, at); };
    return any_in_conflict(predictions.n, probability, reference, threshold, models_count);
}

// The lanes whose models' probabilities spread wider than `spread` (see
// quiet_spread), which the conflict test must look at; the others are quiet.
// Unlike the conflict test, this one does not wait for the previous
// probability. Beside it, model by model, stage 4's weighted sums of the group
// at `sums_at` go to `sums`: the two chains do not depend on each other, and
// advance together in the processor. With more rows than the processor
// follows, they are prefetched `prefetch_ahead` samples past those sums.
OPIX_LANES LaneMask spread_wider(Predictions predictions, std::size_t at, Lanes spread, std::size_t sums_at,
                                 const float* weights, Lanes& sums) {
    Lanes largest = predictions(0, at);
    Lanes smallest = largest;
    Lanes sum = first_weighted<Lanes>(predictions(0, sums_at), weights[0]);
    const bool prefetching = predictions.n > rows_followed;
    if (prefetching) predictions.prefetch(0, sums_at + prefetch_ahead);
#pragma GCC unroll 2
    for (std::size_t i = 1; i < predictions.n; ++i) {
        const Lanes p = predictions(i, at);
        largest = maximum(largest, p);
        smallest = minimum(smallest, p);
        sum = add_weighted<Lanes>(sum, predictions(i, sums_at), weights[i]);
        if (prefetching) predictions.prefetch(i, sums_at + prefetch_ahead);
    }
    sums = sum;
    return (largest - smallest) > spread;
}

}  // namespace

// The samples are worked on in groups of eight side by side, one model at a
// time, so that a group stays in vector registers; each sample still sees its
// models' terms added in model order, so its sums have the plain path's bits.
// A group with a sample that puts a model in conflict ends the stretch there
// (the probabilities computed past it are dropped, not written).
OPIX_VECTOR_CLONES std::size_t OPIX::evaluate_quiet_samples(std::size_t first, std::size_t count, float* out) {
    const std::size_t n = models.size();
    const float models_count = static_cast<float>(nb_of_classifiers);
    const float uncertainty = fusion_weights[n];
    const float* const weights = fusion_weights.data();
    const Lanes threshold = splat(settings_.conflict_threshold);
    const Lanes spread = splat(quiet_spread(settings_.conflict_threshold, n));
    const Predictions predictions{prediction_rows_.data(), n, first + count};
    // One stretch from `first + from` on: it stops before the first sample
    // that puts a model in conflict (`conflict_met`) or at `count`, and
    // returns where, counted from `first`.
    const auto stretch = [&](std::size_t from, bool& conflict_met) __attribute__((always_inline)) -> std::size_t {
        // Trust does not move in a quiet stretch, so neither does the most trusted model.
        const std::int32_t picked = settings_.base_rate_choice == base_rate_trust ? most_trusted_model() : -1;
        if (settings_.base_rate_choice == base_rate_trust && picked < 0) return from;
        const bool trust_mode = picked >= 0;  // mode 1, with its most trusted model
        // Entered with conflict counts, the stretch's first sample ends them.
        const bool ending = conflicting_models != 0;
        const float start = previous_prediction;

        // Stages 1, 2 and 4 of a group from its weighted sums (stage 4's first
        // part): the base rate and the reference belief, and the probability.
        struct Group {
            Lanes base_rate, reference, probability;
        };
        float previous = start;
        const auto prepare = [&](std::size_t at, Lanes weighted_sum) __attribute__((always_inline)) {
            Group g;
            if (!trust_mode) {
                // The previous probability is the base rate and the reference: a
                // chain, the one part that cannot run across samples. The clamp is
                // left out of the chain, and the group done again with it only when
                // a probability left [0, 1], the one case where the clamp changes a bit.
                // The lanes are filled in registers: a vector read back from the
                // chain's stores would wait for all of them.
                float probability = previous;
                for (std::size_t k = 0; k < group; ++k) {
                    g.base_rate[k] = probability;
                    probability = quiet_projection(probability, uncertainty, weighted_sum[k]);
                    g.probability[k] = probability;
                }
                if (any((g.probability < 0.0f) | (g.probability > 1.0f))) {
                    probability = previous;
                    for (std::size_t k = 0; k < group; ++k) {
                        g.base_rate[k] = probability;
                        probability = clamp_probability(quiet_projection(probability, uncertainty, weighted_sum[k]));
                        g.probability[k] = probability;
                    }
                }
                previous = probability;
                g.reference = g.base_rate;
            } else {
                g.reference = mean_of(predictions, at, models_count);
                g.base_rate = predictions(static_cast<std::size_t>(picked), at);
                g.probability = clamp_probability(quiet_projection(g.base_rate, uncertainty, weighted_sum));
            }
            return g;
        };

        std::size_t done = from;
        // A software pipeline: while a group's spread is tested, the weighted sums
        // of the group after next are worked out in the same loop; then comes the
        // next group (in mode 0, its chain). The spread test waits for nothing, so
        // the processor reaches the chain at once, and a sample in conflict is
        // seen coming long before the chain gets there. Only a group with a wide
        // spread takes the conflict test, which in mode 0 waits for the group's
        // chain, and stops the stretch at its first sample in conflict; what a
        // conflict leaves computed past it is dropped, never written.
        if (from + group <= count) {
            Group current = prepare(first + from, weighted_sum_of(predictions, first + from, weights));
            Lanes next_sums =
                from + 2 * group <= count ? weighted_sum_of(predictions, first + from + group, weights) : Lanes{};
            while (true) {
                // The sums of the group after next, or of the last whole group
                // (which goes unused) near the end.
                Lanes later_sums;
                const std::size_t later = first + std::min(done + 2 * group, count - group);
                const LaneMask wide = spread_wider(predictions, first + done, spread, later, weights, later_sums);
                if (any(wide)) {
                    const LaneMask conflicts =
                        in_conflict(predictions, first + done, current.reference, threshold, models_count);
                    if (any(conflicts)) {
                        conflict_met = true;
                        const std::size_t quiet = lanes_before(conflicts);
                        // The lanes from the conflict on keep what the output held.
                        const LaneMask before = LaneMask{0, 1, 2, 3, 4, 5, 6, 7} < static_cast<std::int32_t>(quiet);
                        const Lanes kept = before ? current.probability : load(out + done);
                        std::memcpy(out + done, &kept, sizeof kept);
                        done += quiet;
                        break;
                    }
                }
                std::memcpy(out + done, &current.probability, sizeof current.probability);
                done += group;
                if (done + group > count) break;
                current = prepare(first + done, next_sums);
                next_sums = later_sums;
            }
        }
        // The commit takes the sums of the last quiet sample, worked out again
        // from its probabilities with the same operations in the same order
        // rather than carried through every group; in mode 0 its base rate is the
        // probability before it. (quiet_sample would give them too, but with a
        // conflict test that every stretch would pay for again.) A stretch that
        // ends at a conflict hands over to the per-sample way, whose stages write
        // the combiner's opinions anew before anything reads them: as in the
        // stretch with flows, only the previous prediction and what the members
        // would hold carry over (and the final opinion, should the fusion
        // refuse; see below).
        if (done != from) {
            const std::size_t last = first + done - 1;
            float base_rate = done >= from + 2 ? out[done - 2] : start;
            float reference = base_rate;
            if (trust_mode) {
                base_rate = predictions.rows[static_cast<std::size_t>(picked)][last];
                const auto probability = [&](std::size_t i) { return predictions.rows[i][last]; };
                reference = mean_belief<float>(n, probability, models_count);
            }
            if (conflict_met) {
                unsettled_ = QuietSample{last, base_rate, reference};
                previous_prediction = out[done - 1];
            } else {
                commit_quiet_sample(last, base_rate, reference, quiet_weighted_sum(last), out[done - 1]);
            }
        }
        // Fewer samples than a group are left: one by one.
        if (!conflict_met)
            for (; done < count && evaluate_quiet_sample(first + done, out[done]); ++done) {
            }
        if (ending && done != from) end_counts(first + from, start);
        return done;
    };

    // Between stretches, the samples that put a model in conflict, and those
    // after them until a stretch may start again, take the per-sample way
    // here rather than in the batch's loop, as in the stretch with flows.
    // The final opinion of a stretch's last sample is left to the next
    // sample's stages, which write it anew unless the fusion refuses; it is
    // then written before the error leaves, as the stages would have left it.
    std::size_t done = 0;
    while (true) {
        bool conflict_met = false;
        const std::size_t from = done;
        done = stretch(done, conflict_met);
        if (!conflict_met) return done;
        const std::size_t stretch_end = done;
        const QuietSample handed_over = done != from ? *unsettled_ : QuietSample{};
        do {
            iteration = static_cast<std::int64_t>(first + done);
            try {
                out[done] = evaluate_plain_sample(first + done);
            } catch (...) {
                if (done == stretch_end && stretch_end != from)
                    set_quiet_final_opinion(quiet_weighted_sum(handed_over.sample), handed_over.base_rate);
                throw;
            }
            ++done;
        } while (done < count && !quiet_stretch_applies());
        if (done == count) return done;
    }
}

// With flows, neighbouring samples mostly belong to different flows, and
// samples of different flows do not depend on each other: each starts from its
// own flow's state. Eight samples of different flows make a group, and those
// whose flows are at rest are evaluated side by side, with (in mode 0) those
// that end their flow's last conflict counts; each of the others (its flow in
// conflict, or its sample putting a model in conflict) takes the per-sample
// way in its turn, between them. A group ends before a sample whose flow is
// already in it, and a sample whose flow is new makes a group of one. Flows
// at rest hold no model values, so only their previous predictions are read
// and written; the combiner is left with the state of the last sample's
// flow, as the plain path leaves it.
OPIX_VECTOR_CLONES std::size_t OPIX::evaluate_quiet_flow_samples(std::size_t first, std::size_t count, float* out) {
    const std::size_t n = models.size();
    const float models_count = static_cast<float>(nb_of_classifiers);
    const float uncertainty = fusion_weights[n];
    const Lanes threshold = splat(settings_.conflict_threshold);
    const Lanes spread = splat(quiet_spread(settings_.conflict_threshold, n));
    // The most trusted model of members at rest.
    const std::int32_t picked = settings_.base_rate_choice == base_rate_trust ? rest_.rest_pick() : -1;
    if (settings_.base_rate_choice == base_rate_trust && picked < 0) return 0;
    const bool trust_mode = picked >= 0;  // mode 1, with its most trusted model
    const std::int64_t* const ids = batch_.id_list.data;
    const Predictions predictions{prediction_rows_.data(), n, first + count};

    // The flow whose state the combiner holds is filed before a group is
    // formed, so that its row is current if one of the group's samples
    // belongs to it.
    bool state_filed = false;
    // The latest sample evaluated side by side: the combiner moves to its flow
    // only when something reads the combiner (a sample that takes the
    // per-sample way, or the end).
    // (In mode 0, also the latest sample evaluated on its flow's row.)
    struct Quiet {
        std::size_t sample = 0;
        FlowTable::Row row = FlowTable::missing;
        float base_rate = 0.0f, reference = 0.0f, probability = 0.0f;
        Opinion final;
    };
    Quiet pending;
    bool is_pending = false;
    const auto move_to_pending = [&] {
        if (!is_pending) return;
        if (!state_filed) save_flow_state(previous_flow_id);
        if (flow_states.at_rest(pending.row)) {
            if (!rest_.members_at_rest()) put_members_at_rest();
            conflicting_models = 0;
            loaded_flow_row_ = pending.row;
        } else {
            load_flow_row(pending.row);
        }
        previous_flow_id = ids[pending.sample];
        live_date_ = first_date_ + pending.sample;
        commit_quiet_sample(pending.sample, pending.base_rate, pending.reference, pending.final.b, pending.probability);
        final_opinion = pending.final;
        state_filed = true;
        is_pending = false;
    };

    // What a sample that ends its flow's last conflict counts leaves besides a
    // quiet sample's state: the flow at rest, and each model whose count ended
    // discounted by its rest trust.
    const auto end_flow_counts = [&](FlowTable::Row flow, std::size_t sample, float base_rate) {
        for (std::uint32_t left = flow_states.ending_models(flow); left != 0; left &= left - 1)
            discount_at_rest(static_cast<std::size_t>(std::countr_zero(left)), sample, base_rate);
        flow_states.set_at_rest(flow, true);
        flow_states.conflicting_models(flow) = 0;
    };

    std::size_t done = 0;
    while (done + group <= count) {
        const std::size_t at = first + done;
        if (!state_filed) {
            save_flow_state(previous_flow_id);
            state_filed = true;
        }
        // A lane is ready when its sample is quiet unless it puts a model in
        // conflict: its flow is at rest, or (mode 0) the sample ends its
        // flow's last conflict counts. The lanes are filled in registers (the
        // loop unrolls): a vector read back from eight stores would wait for
        // all of them.
        FlowTable::Row flow_rows[group];
        Lanes previous = splat(0.0f);
        LaneMask ready = {};
        std::uint32_t ending = 0;  // one bit per lane whose sample ends its flow's counts
        const std::uint32_t mark = flow_states.new_mark();
        // The next group's index slots are asked for now: with many flows the
        // index lies beyond the caches, and each search would wait for its slot.
        if (done + 2 * group <= count)
            for (std::size_t k = 0; k < group; ++k) flow_states.prefetch(ids[at + group + k]);
        std::size_t length = 0;
#pragma GCC unroll 8
        for (std::size_t k = 0; k < group; ++k) {
            const FlowTable::Row found = flow_states.find(ids[at + k]);
            if (found == FlowTable::missing || !flow_states.mark(found, mark)) break;
            flow_rows[k] = found;
            const bool at_rest = flow_states.at_rest(found);
            const bool resting = at_rest && flow_states.conflicting_models(found) == 0;
            const bool ends = !at_rest && !trust_mode && flow_states.ending_models(found) != 0;
            ready[k] = -static_cast<std::int32_t>(resting || ends);
            ending |= std::uint32_t{ends} << k;
            previous[k] = flow_states.previous_prediction(found);
            length = k + 1;
        }
        const std::size_t filed = length;  // the lanes whose flows are filed
        length = std::max<std::size_t>(length, 1);

        Lanes base_rate = previous;
        Lanes reference = base_rate;
        if (trust_mode) {
            reference = mean_of(predictions, at, models_count);
            base_rate = predictions(static_cast<std::size_t>(picked), at);
        }
        // Only lanes that spread wide take the conflict test.
        Lanes weighted_sum;
        const LaneMask wide = ready & spread_wider(predictions, at, spread, at, fusion_weights.data(), weighted_sum);
        LaneMask quiet = ready;
        if (any(wide)) quiet = ready & ~(wide & in_conflict(predictions, at, reference, threshold, models_count));
        const Lanes probability = clamp_probability(quiet_projection(base_rate, uncertainty, weighted_sum));

        // The group's latest quiet lane becomes the pending sample before the
        // group's lanes are gone, or before a sample of the per-sample way.
        std::size_t latest = group;
        const auto keep_latest = [&] {
            if (latest == group) return;
            const Opinion final = quiet_final_opinion(weighted_sum[latest], uncertainty, base_rate[latest]);
            pending =
                Quiet{at + latest, flow_rows[latest], base_rate[latest], reference[latest], probability[latest], final};
            is_pending = true;
            latest = group;
        };
        for (std::size_t k = 0; k < length; ++k) {
            if (quiet[k]) {
                out[done + k] = probability[k];
                flow_states.previous_prediction(flow_rows[k]) = probability[k];
                date_flow(flow_rows[k], at + k);
                if (ending >> k & 1) end_flow_counts(flow_rows[k], at + k, base_rate[k]);
                latest = k;
                continue;
            }
            // In mode 0, a sample of a filed flow that is not quiet is worked
            // out on its flow's row, and becomes the pending sample.
            RowSample worked;
            if (!trust_mode && k < filed && with_model_count([&](auto n_models) {
                    return evaluate_flow_row_sample(n_models, flow_rows[k], at + k, worked);
                })) {
                out[done + k] = worked.probability;
                date_flow(flow_rows[k], at + k);
                latest = group;
                pending = Quiet{at + k, flow_rows[k], worked.final.a, worked.final.a, worked.probability, worked.final};
                is_pending = true;
                continue;
            }
            keep_latest();
            // The combiner goes straight to this sample's flow. The pending
            // sample, the one before this, has its flow filed already (its row
            // at rest, its previous prediction written above). Of what it left
            // in the combiner, the per-sample way reads only the members'
            // information opinions, and those only when it keeps their base
            // rates, and writes anew all but its flow id and final opinion,
            // which a refused fusion leaves as they were: those two are
            // written then, before the error leaves.
            if (!state_filed) save_flow_state(previous_flow_id);
            const bool handed_over = is_pending;
            if (is_pending) {
                unsettled_ = QuietSample{pending.sample, pending.base_rate, pending.reference};
                is_pending = false;
            }
            iteration = static_cast<std::int64_t>(at + k);
            load_flow_state(ids[at + k]);
            // A sample of a ready lane comes here only when it puts a model in conflict.
            try {
                out[done + k] = evaluate_loaded_flow_sample(at + k, ready[k] != 0);
            } catch (...) {
                if (handed_over) {
                    previous_flow_id = ids[pending.sample];
                    live_date_ = first_date_ + pending.sample;
                    final_opinion = pending.final;
                }
                throw;
            }
            state_filed = false;
        }
        keep_latest();
        done += length;
    }
    move_to_pending();
    return done;
}

// A sample that puts no model in conflict restores each conflict count of its
// flow (restored_count). When that ends every count the flow has (and its
// conflicting models are just those), and its models without a count are at
// rest, the sample brings the flow back to rest: its result is a quiet
// sample's. Only mode 0 evaluates such samples side by side, and only up to
// as many models as the header has bits for.
void OPIX::file_ending_models(FlowTable::Row flow) {
    const auto ending_models = [&]() -> std::uint32_t {
        const std::size_t n = models.size();
        if (settings_.base_rate_choice != base_rate_prior || n > FlowTable::ending_bits || flow_states.at_rest(flow) ||
            !flow_states.rest_but_for_counts(flow))
            return 0;
        const float* counts = flow_states.conflict_counts(flow);
        std::uint32_t ending = 0;
        const bool all_end = counts_all_end(
            n, [&](std::size_t i) { return counts[i]; }, settings_.trust_restore_speed,
            flow_states.conflicting_models(flow), ending);
        return all_end ? ending : 0;
    };
    flow_states.set_ending_models(flow, ending_models());
}

// The four stages of mode 0 for a sample of a filed flow, worked out on the
// flow's row instead of in the members: the flow's previous prediction is the
// base rate and the reference; the counts, bonuses and penalties are the
// row's (zeros at rest), and each modified trust is what its penalty makes of
// the trust, as restoring the flow would make it. The row then holds what
// filing the flow after the sample would write. Of the members, only what no
// flow keeps is written: the discounted opinions and the conflict counters.
// The information opinions and the combiner's opinions are the caller's to
// commit. A fusion that refuses its result leaves the sample, with nothing
// changed, to the per-sample way, which refuses it in its turn.
template <class Count>
OPIX_VECTOR_CLONES bool OPIX::evaluate_flow_row_sample(Count n, FlowTable::Row flow, std::size_t sample,
                                                       RowSample& result) {
    // Entries that share a model object take the per-sample way (which the
    // stretch never leaves to this).
    if constexpr (std::is_same_v<Count, SharedModels>) return false;
    const bool was_at_rest = flow_states.at_rest(flow);
    const float base_rate = flow_states.previous_prediction(flow);
    float* const p = row_scratch_.data();
    float* const counts = p + n;
    float* const bonuses = counts + n;
    float* const penalties = bonuses + n;
    const float* const filed_counts = flow_states.conflict_counts(flow);
    if (was_at_rest) {
        std::fill(counts, counts + 3 * std::size_t{n}, 0.0f);
    } else {
        std::memcpy(counts, filed_counts, n * sizeof(float));
        std::memcpy(bonuses, flow_states.bonuses(flow), n * sizeof(float));
        std::memcpy(penalties, flow_states.penalties(flow), n * sizeof(float));
    }

    // Stages 1 and 2: each model's conflict with the base rate.
    float average = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        p[i] = prediction_rows_[i][sample];
        average = average + conflict_of(p[i], base_rate);
    }
    average = average / static_cast<float>(n);

    // Stage 3, as update_trust does it; the conflict counters follow once the
    // sample stands.
    const auto in_conflict = [&](std::size_t i) {
        return model_in_conflict(conflict_of(p[i], base_rate), average, settings_.conflict_threshold);
    };
    std::int32_t conflicting = flow_states.conflicting_models(flow);
    for (std::size_t i = 0; i < n; ++i) {
        const bool conflict = in_conflict(i);
        const MemberState& model = member(n, i);
        const float class_bonus = !conflict ? 0.0f : p[i] >= 0.5f ? model.pclass_bonus : model.nclass_bonus;
        trust_step(conflict, class_bonus, settings_.m, settings_.r, settings_.trust_restore_speed, counts[i],
                   bonuses[i], penalties[i], conflicting);
    }

    // The discounted opinion of model i's information opinion by its
    // modified trust.
    const auto discount = [&](std::size_t i, Opinion& out) {
        Opinion modified;
        modified_trust_of(member(n, i).trust, penalties[i], rest_trust_[i], modified);
        information_opinion(p[i], base_rate).trust_discounting(modified, out);
    };

    // Stage 4: with a model in conflict every model is discounted (into the
    // fusion's inputs, as the per-sample way fills them) and the opinions
    // fused; otherwise no model is in conflict, the models whose counts ended
    // are discounted, and the final opinion is the weighted sum.
    Opinion final;
    if (conflicting != 0) {
        for (std::size_t i = 0; i < n; ++i) discount(i, discounted_opinions[i]);
        try {
            if constexpr (fixed_count<Count>)
                final = average_fusion(std::span<const Opinion, Count::value>(discounted_opinions.data(), n));
            else
                final = average_fusion(std::span<const Opinion>(discounted_opinions.data(), n));
        } catch (const std::range_error&) {
            return false;
        }
        for (std::size_t i = 0; i < n; ++i) member(n, i).discounted_opinion = discounted_opinions[i];
    } else {
        if (!was_at_rest)
            for (std::size_t i = 0; i < n; ++i)
                if (filed_counts[i] != 0.0f) discount(i, member(n, i).discounted_opinion);
        const auto probability = [&](std::size_t i) { return p[i]; };
        final = quiet_final_opinion(weighted_sum<float>(n, probability, fusion_weights.data()), fusion_weights[n],
                                    base_rate);
    }
    final.a = base_rate;
    result.final = final;
    result.probability = clamp_probability(final.projected_probability());

    for (std::size_t i = 0; i < n; ++i) {
        if (!in_conflict(i)) continue;
        MemberState& model = member(n, i);
        if (p[i] >= 0.5f) {
            model.pcumulative_conflict += 1;
            if (settings_.compare_to_true_labels && has_true_label(sample, true)) model.pconflict_TP += 1;
        } else {
            model.ncumulative_conflict += 1;
            if (settings_.compare_to_true_labels && has_true_label(sample, false)) model.nconflict_TN += 1;
        }
    }

    // What filing the flow writes: its rest moves as the members' would.
    RestState rest;
    if (was_at_rest)
        rest.put_at_rest();
    else
        rest.load_filed(flow_states.rest_but_for_counts(flow));
    rest.counts_moved(conflicting == 0, [&] {
        return filed_rest_of(n, [&](std::size_t i) { return FiledValues{counts[i], bonuses[i], penalties[i]}; })
            .at_rest;
    });
    flow_states.previous_prediction(flow) = result.probability;
    flow_states.conflicting_models(flow) = conflicting;
    flow_states.set_rest(flow, rest.filed());
    if (!rest.members_at_rest()) {
        std::memcpy(flow_states.conflict_counts(flow), counts, n * sizeof(float));
        std::memcpy(flow_states.bonuses(flow), bonuses, n * sizeof(float));
        std::memcpy(flow_states.penalties(flow), penalties, n * sizeof(float));
        file_ending_models(flow);
    }
    return true;
}

namespace {

// A single quiet sample: its two sums over the models' probabilities, its
// reference and base rate, and its conflict test.
struct QuietResult {
    float base_rate;
    float reference;
    float weighted_sum;
};

// A run-time count of models needs `scratch` to hold their probabilities; a
// fixed one keeps them in registers. Each sum still adds in model order.
template <class Count>
bool quiet_sample(Count n, const float* const* rows, std::size_t sample, const float* weights,
                  float previous_prediction, bool trust_mode, std::int32_t picked, float models_count,
                  float conflict_threshold, float* scratch, QuietResult& result) {
    float local[fixed_count<Count> ? std::size_t{n} : 1];
    float* const p = fixed_count<Count> ? local : scratch;
    for (std::size_t i = 0; i < n; ++i) p[i] = rows[i][sample];
    const auto probability = [&](std::size_t i) __attribute__((always_inline)) { return p[i]; };

    float base_rate = previous_prediction;
    float reference = previous_prediction;
    if (trust_mode) {
        reference = mean_belief<float>(std::size_t{n}, probability, models_count);
        base_rate = p[static_cast<std::size_t>(picked)];
    }
    if (any_in_conflict(std::size_t{n}, probability, reference, conflict_threshold, models_count)) return false;
    result = {base_rate, reference, weighted_sum<float>(std::size_t{n}, probability, weights)};
    return true;
}

}  // namespace

bool OPIX::evaluate_quiet_sample(std::size_t sample, float& probability) {
    const bool trust_mode = settings_.base_rate_choice == base_rate_trust;
    const std::int32_t picked = trust_mode ? most_trusted_model() : -1;
    if (trust_mode && picked < 0) return false;
    QuietResult result{};
    const bool quiet = with_model_count([&](auto n) {
        return quiet_sample(n, prediction_rows_.data(), sample, fusion_weights.data(), previous_prediction, trust_mode,
                            picked, static_cast<float>(nb_of_classifiers), settings_.conflict_threshold,
                            sample_scratch_.data(), result);
    });
    if (!quiet) return false;

    const std::size_t n = models.size();
    probability = clamp_probability(quiet_projection(result.base_rate, fusion_weights[n], result.weighted_sum));
    commit_quiet_sample(sample, result.base_rate, result.reference, result.weighted_sum, probability);
    return true;
}

bool OPIX::counts_end_next() const {
    if (settings_.base_rate_choice != base_rate_prior || settings_.multi_flow) return false;
    // The stretch is taken only without shared copies: one member per model.
    std::uint32_t ending = 0;
    return counts_all_end(
        members_.size(), [&](std::size_t i) { return members_[i].conflict_count; }, settings_.trust_restore_speed,
        conflicting_models, ending);
}

// As the trust update leaves them: a model without a count keeps what it has.
void OPIX::end_counts(std::size_t sample, float base_rate) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
        MemberState& model = members_[i];
        if (!trust_step(false, 0.0f, settings_.m, settings_.r, settings_.trust_restore_speed, model.conflict_count,
                        model.bonus, model.penalty, conflicting_models))
            continue;
        modified_trust_of(model.trust, 0.0f, rest_trust_[i], model.modified_trust);
        discount_at_rest(i, sample, base_rate);
    }
    conflicting_models = 0;
    rest_.counts_moved(true, [&] { return all_members_at_rest(); });
}

void OPIX::discount_at_rest(std::size_t model, std::size_t sample, float base_rate) {
    information_opinion(prediction_rows_[model][sample], base_rate)
        .trust_discounting(rest_trust_[model], members_[model].discounted_opinion);
}

// What the stages would have left in the combiner after the quiet sample
// `sample`; what they would have left in the members follows when it is read.
void OPIX::commit_quiet_sample(std::size_t sample, float base_rate, float reference, float weighted_sum,
                               float probability) {
    unsettled_ = QuietSample{sample, base_rate, reference};
    set_reference_opinion(reference_opinion, reference);
    set_quiet_final_opinion(weighted_sum, base_rate);
    previous_prediction = probability;
}

// Stage 4's weighted sum of one sample, in the plain path's order.
float OPIX::quiet_weighted_sum(std::size_t sample) const {
    const auto probability = [&](std::size_t i) { return prediction_rows_[i][sample]; };
    return weighted_sum<float>(models.size(), probability, fusion_weights.data());
}

void OPIX::set_quiet_final_opinion(float weighted_sum, float base_rate) {
    final_opinion = quiet_final_opinion(weighted_sum, fusion_weights[models.size()], base_rate);
}

void OPIX::settle_quiet_sample() noexcept {
    if (!unsettled_) return;
    const QuietSample quiet = *unsettled_;
    unsettled_.reset();
    for (std::size_t i = 0; i < models.size(); ++i) {
        MemberState& model = member(i);
        set_information_belief(model.information_opinion, prediction_rows_[i][quiet.sample]);
        model.information_opinion.a = quiet.base_rate;
        model.conflict = conflict_of(model.information_opinion.b, quiet.reference);
    }
}

}  // namespace opix
