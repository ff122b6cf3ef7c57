// One combiner driven from several threads at once: batches, registry changes
// and bonus clearing serialise on the combiner's lock (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ensemble/opix.hpp"
#include "fixtures.hpp"

namespace opix {
namespace {

TEST(Threads, BatchesAndRegistryChangesSerialise) {
    OPIX combiner(0.15f, 0.5f, 1.0f, 0.5f, 1);
    std::vector<float> predictions(256);
    for (std::size_t i = 0; i < predictions.size(); ++i) predictions[i] = i % 7 == 0 ? 0.1f : 0.8f;
    combiner.add_model(testing::make_model("steady", predictions, 0.9f));

    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            std::vector<float> output(256);
            for (int round = 0; round < 50; ++round) combiner.predict_proba(output);
        });
    threads.emplace_back([&] {
        for (int round = 0; round < 50; ++round) {
            const std::string name = "m" + std::to_string(round);
            // Models are made outside the lock; only registration is serialised.
            combiner.add_model(testing::make_model(name, predictions, 0.5f));
            combiner.clear_bonuses();
            combiner.remove_model(name);
        }
    });
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(combiner.nb_of_classifiers, 1);
    EXPECT_EQ(combiner.iteration, 256);
}

}  // namespace
}  // namespace opix
