// Evaluating a sample must not allocate outside flows and debugging: every
// allocation of a batch belongs to its start, whatever its length.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "ensemble/opix.hpp"
#include "fixtures.hpp"

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace opix {
namespace {

long allocations_of(OPIX& combiner, std::size_t samples) {
    std::vector<float> output(samples);
    const long before = allocations.load();
    combiner.predict_proba(output);
    return allocations.load() - before;
}

TEST(Allocations, NonePerSampleInSteadyState) {
    for (int mode : {0, 1}) {
        OPIX combiner(0.15f, 0.5f, 1.0f, 0.5f, mode);
        std::vector<float> a, b, c;
        for (int i = 0; i < 4000; ++i) {
            // Model C disagrees on one sample in five, so both ways to the
            // final opinion run.
            a.push_back(0.8f);
            b.push_back(0.75f);
            c.push_back(i % 5 == 0 ? 0.05f : 0.7f);
        }
        combiner.add_model(testing::make_model("A", a, 0.9f));
        combiner.add_model(testing::make_model("B", b, 0.6f));
        combiner.add_model(testing::make_model("C", c, 0.3f));

        allocations_of(combiner, 4000);  // the first batch sizes the storage it keeps
        EXPECT_EQ(allocations_of(combiner, 10), 0) << "mode " << mode;
        EXPECT_EQ(allocations_of(combiner, 4000), 0) << "mode " << mode;
        EXPECT_GT(combiner.models[2]->ncumulative_conflict, 0);
    }
}

TEST(Allocations, NonePerBatchOverFlowsSeenBefore) {
    OPIX combiner;
    std::vector<float> a, b;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 4000; ++i) {
        a.push_back(i % 7 == 0 ? 0.1f : 0.8f);
        b.push_back(0.75f);
        ids.push_back((i * 37) % 300);
    }
    combiner.add_model(testing::make_model("A", a, 0.9f));
    combiner.add_model(testing::make_model("B", b, 0.6f));
    combiner.id_list = testing::shared(ids);
    combiner.multi_flow = true;

    allocations_of(combiner, 4000);  // files all 300 flows, and the start state
    EXPECT_EQ(allocations_of(combiner, 4000), 0);
    // The second batch starts from the first one's last flow: 300 rows.
    EXPECT_EQ(combiner.flow_states.size(), 300u);
}

}  // namespace
}  // namespace opix
