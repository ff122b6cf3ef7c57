// The table of flow states: every id finds its own row, whatever its bits,
// through growth and after a clear.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "ensemble/flow_table.hpp"

namespace opix {
namespace {

// Ids that share their low bits, the extremes, and ordinary counters.
std::vector<std::int64_t> awkward_ids() {
    std::vector<std::int64_t> ids = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                                     -1, 0, 1};
    // The low 32 bits of these ids are all zero, so a lookup that used only those bits would see
    // 3000 equal keys.
    for (std::int64_t k = 1; k <= 3000; ++k) ids.push_back(k << 32);
    // Starts at 2 because 0 and 1 are already listed; a repeated id would return its earlier row
    // and break the row == k check.
    for (std::int64_t k = 2; k <= 3000; ++k) ids.push_back(k);
    return ids;
}

TEST(FlowTable, EveryIdKeepsItsOwnRowThroughGrowth) {
    FlowTable table;
    table.clear(2);
    const std::vector<std::int64_t> ids = awkward_ids();
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const FlowTable::Row row = table.find_or_add(ids[k]);
        // Rows are numbered in order of first insertion, so the k-th distinct id gets row k, even
        // as the table grows.
        ASSERT_EQ(row, k);
        table.previous_prediction(row) = static_cast<float>(k);
        // Counts go to column 1 and penalties to column 0, negated, so a mix-up of columns or
        // fields shows in the states read back.
        table.conflict_counts(row)[1] = static_cast<float>(k);
        table.penalties(row)[0] = -static_cast<float>(k);
    }
    ASSERT_EQ(table.size(), ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) {
        ASSERT_EQ(table.find(ids[k]), k);
        ASSERT_EQ(table.find_or_add(ids[k]), k);  // found, not added again
        const FlowState state = table.state(ids[k]);
        EXPECT_EQ(state.previous_prediction, static_cast<float>(k));
        // The column never written must read 0: a new row starts zeroed.
        EXPECT_EQ(state.conflict_counts, (std::vector<float>{0.0f, static_cast<float>(k)}));
        EXPECT_EQ(state.penalties, (std::vector<float>{-static_cast<float>(k), 0.0f}));
    }
    // Above 3000 and no multiple of 2^32, so this id was never added.
    EXPECT_EQ(table.find(12345678), FlowTable::missing);
}

TEST(FlowTable, AHintThatNoLongerMatchesIsIgnored) {
    FlowTable table;
    table.clear(1);
    const FlowTable::Row seven = table.find_or_add(7);
    // The hint names the row of id 7, so id 9 must still get a row of its own.
    const FlowTable::Row nine = table.find_or_add(9, seven);  // a stale hint
    EXPECT_NE(nine, seven);
    EXPECT_EQ(table.find_or_add(7, seven), seven);
    EXPECT_EQ(table.find_or_add(7, 1000), seven);  // a hint past the rows
}

TEST(FlowTable, ClearForgetsEveryFlowAndTakesTheNewWidth) {
    FlowTable table;
    table.clear(3);
    for (std::int64_t id = 0; id < 500; ++id) table.find_or_add(id);
    table.clear(1);
    EXPECT_EQ(table.size(), 0u);
    for (std::int64_t id = 0; id < 500; ++id) ASSERT_EQ(table.find(id), FlowTable::missing);
    const FlowTable::Row row = table.find_or_add(42);
    table.bonuses(row)[0] = 0.5f;
    // Exactly one bonus: the width is now 1, not the 3 of the first fill.
    EXPECT_EQ(table.state(42).bonuses, std::vector<float>{0.5f});
    // Id 43 was filed before the clear; reading the state of an absent id throws, where find
    // returns missing.
    EXPECT_THROW(table.state(43), std::out_of_range);
}

// Forgetting flows among colliding ids leaves no hole in a chain of index
// slots: every flow left is found, with its own values and last use.
TEST(FlowTable, ForgottenFlowsAreGoneAndTheOthersKeepTheirState) {
    FlowTable table;
    table.clear(2);
    const std::vector<std::int64_t> ids = awkward_ids();
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const FlowTable::Row row = table.find_or_add(ids[k]);
        table.bonuses(row)[1] = static_cast<float>(k);
        table.last_used(row) = 10 * k;
    }
    std::vector<std::int64_t> gone;
    for (std::size_t k = 0; k < ids.size(); k += 3) gone.push_back(ids[k]);
    gone.push_back(987654321);  // not a kept flow: nothing happens to it
    table.forget(gone);
    ASSERT_EQ(table.size(), ids.size() - (ids.size() + 2) / 3);
    std::int64_t previous_row = -1;
    for (std::size_t k = 0; k < ids.size(); ++k) {
        const FlowTable::Row row = table.find(ids[k]);
        if (k % 3 == 0) {
            ASSERT_EQ(row, FlowTable::missing) << ids[k];
            continue;
        }
        ASSERT_NE(row, FlowTable::missing) << ids[k];
        EXPECT_GT(static_cast<std::int64_t>(row), previous_row);  // in their order
        previous_row = row;
        EXPECT_EQ(table.state(ids[k]).bonuses[1], static_cast<float>(k));
        EXPECT_EQ(table.last_used(row), 10 * k);
    }
    // A forgotten flow comes back as a new row.
    const std::size_t rows = table.size();
    EXPECT_EQ(table.find_or_add(ids[0]), rows);
}

}  // namespace
}  // namespace opix
