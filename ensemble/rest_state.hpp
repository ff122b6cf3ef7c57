// What the fast path knows about the members' rest without looking at them
// (the words are those of the glossary in opix.hpp), and the members'
// opinions of the latest quiet sample, which are written out only when
// something reads them. Each change of these facts has a name here, so that
// the drivers and the stages that make it say which one it is.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "model/bsl_sm.hpp"
#include "opinion/opinion.hpp"

namespace opix {

// The bits of a member's conflict count, bonus and penalty: any one set is a
// member away from rest (a count, bonus or penalty of -0 included).
[[gnu::always_inline]] inline std::uint32_t away_bits(float conflict_count, float bonus, float penalty) {
    const auto bits = [](float value) { return std::bit_cast<std::uint32_t>(value); };
    return bits(conflict_count) | bits(penalty) | bits(bonus);
}

// A member is at rest when it carries no conflict count, penalty or bonus and
// its modified trust is what no penalty makes of its trust (`rest_trust`): the
// state each model returns to once its conflicts have faded. Any bit set in
// one of the words compared is a member away from rest. Out of line: inlined
// into its callers, it made batches whose members disagree several times
// slower (GCC 12 on x86-64, AMD EPYC), for no fewer instructions.
[[gnu::noinline]] inline bool all_at_rest(std::span<const MemberState> members, const Opinion* rest_trust) {
    const auto bits = [](float value) { return std::bit_cast<std::uint32_t>(value); };
    std::uint32_t away = 0;
    for (std::size_t k = 0; k < members.size(); ++k) {
        const MemberState& model = members[k];
        away |= away_bits(model.conflict_count, model.bonus, model.penalty) |
                (bits(model.modified_trust.b) ^ bits(rest_trust[k].b)) |
                (bits(model.modified_trust.d) ^ bits(rest_trust[k].d));
    }
    return away == 0;
}

// What a flow's header in the flow table keeps of its members' rest.
struct FiledRest {
    bool at_rest;
    bool rest_but_for_counts;
};
// A model's values that a flow files.
struct FiledValues {
    float conflict_count, bonus, penalty;
};

// The same, worked out from a flow's values (a flow filed without
// members, such as one put back from outside): at rest when no count, bonus
// or penalty has a bit set (a penalty of +0 leaves the modified trust at
// rest), and at rest but for its counts when no model whose count is 0 has
// one (a count of -0 is 0, and yet away from rest).
template <class Values>
[[gnu::always_inline]] inline FiledRest filed_rest_of(std::size_t n, Values values) {
    std::uint32_t away = 0;
    bool rest_but_for_counts = true;
    for (std::size_t i = 0; i < n; ++i) {
        const auto [conflict_count, bonus, penalty] = FiledValues(values(i));
        const std::uint32_t model_away = away_bits(conflict_count, bonus, penalty);
        away |= model_away;
        if (conflict_count == 0.0f && model_away != 0) rest_but_for_counts = false;
    }
    return {away == 0, away == 0 || rest_but_for_counts};
}

class RestState {
public:
    // Whether the members are at rest; whether every member whose conflict
    // count is 0 is (a count that fades to 0 leaves its member at rest, so the
    // members are back at rest when the last count ends).
    bool members_at_rest() const { return members_at_rest_; }
    bool rest_but_for_counts() const { return rest_but_for_counts_; }
    // What filing the members' state writes to the flow's header.
    FiledRest filed() const { return {members_at_rest_, rest_but_for_counts_}; }
    // The most trusted model while the members are at rest (-1: none).
    std::int32_t rest_pick() const { return rest_pick_; }

    // The batch start: what the members are, and what a flow met for the
    // first time makes of them.
    void start_batch(bool members_at_rest, bool fresh_flow_at_rest, std::int32_t rest_pick) {
        put(members_at_rest);
        fresh_flow_at_rest_ = fresh_flow_at_rest;
        rest_pick_ = rest_pick;
    }
    // The members were put at rest, or given a fresh flow's state.
    void put_at_rest() { put(true); }
    void start_fresh_flow() { put(fresh_flow_at_rest_); }
    // A flow's filed state away from rest was brought back.
    void load_filed(bool rest_but_for_counts) {
        members_at_rest_ = false;
        rest_but_for_counts_ = rest_but_for_counts;
    }
    // Counts moved (a trust update, or counts that a quiet sample ended). Only
    // a model in conflict moves a member from rest, and one whose count fades
    // to 0 is back at rest: with no model in conflict left, the last one to
    // recover brings them all back when the others were at rest; otherwise
    // `all_at_rest()` looks at them.
    template <class AllAtRest>
    void counts_moved(bool none_conflicting, AllAtRest all_at_rest) {
        members_at_rest_ = none_conflicting && (rest_but_for_counts_ || all_at_rest());
        rest_but_for_counts_ = rest_but_for_counts_ || members_at_rest_;
    }

private:
    void put(bool at_rest) {
        members_at_rest_ = at_rest;
        rest_but_for_counts_ = at_rest;
    }
    bool members_at_rest_ = false;
    bool rest_but_for_counts_ = false;
    std::int32_t rest_pick_ = -1;
    bool fresh_flow_at_rest_ = false;
};

// The members' information opinions and conflicts of the latest quiet sample:
// its index, base rate and reference belief, until they are written out.
struct QuietSample {
    std::size_t sample;
    float base_rate;
    float reference;
};

}  // namespace opix
