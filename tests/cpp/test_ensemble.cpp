#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "ensemble/opix.hpp"
#include "fixtures.hpp"

namespace opix {
namespace {

using testing::bits;
using testing::make_model;
using testing::shared;

TEST(Registry, AddRemoveAndClearKeepTheModelsAndTheMapInStep) {
    OPIX combiner;
    for (const char* name : {"A", "B", "C"}) combiner.add_model(make_model(name, {0.5f}));
    combiner.remove_model("B");
    ASSERT_EQ(combiner.nb_of_classifiers, 2);
    EXPECT_EQ(combiner.models[0]->name, "A");
    EXPECT_EQ(combiner.models[1]->name, "C");
    EXPECT_EQ(combiner.discounted_opinions.size(), 2u);
    EXPECT_FALSE(combiner.slmodels_dict.contains("B"));

    combiner.clear_all_models();
    EXPECT_EQ(combiner.nb_of_classifiers, 0);
    EXPECT_TRUE(combiner.slmodels_dict.empty());
    EXPECT_TRUE(combiner.discounted_opinions.empty());
}

TEST(Registry, RefusalsCarryTheirMessagesAndChangeNothing) {
    OPIX combiner;
    combiner.add_model(make_model("", {0.5f}));
    try {
        combiner.add_model(make_model("", {0.5f}));
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "The model with name  already exists!");
    }
    try {
        combiner.remove_model("x");
        FAIL();
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "The model with name \"x\" doesn't exist!");
    }
    EXPECT_EQ(combiner.nb_of_classifiers, 1);

    combiner.nb_of_classifiers = OPIX::max_models;  // the limit is tested before the name
    EXPECT_THROW(combiner.add_model(make_model("", {0.5f})), std::overflow_error);
}

TEST(Registry, RenamedModelStaysInTheEvaluation) {
    OPIX combiner;
    ModelRef model = make_model("X", {0.5f});
    combiner.add_model(model);
    model->name = "Y";
    combiner.remove_model("X");
    EXPECT_EQ(combiner.nb_of_classifiers, 1);
    EXPECT_NO_THROW(combiner.add_model(make_model("X", {0.5f})));
}

TEST(Registry, TextFormNamesTheModeOrRefusesIt) {
    OPIX combiner;
    EXPECT_EQ(combiner.to_string(),
              "OPIX classifier: conflict_threshold=0.15, m=0.5, r=5, trust_restore_speed=0.5, "
              "base_rate_choice:\"prior\", nb_of_classifiers = 0");
    combiner.base_rate_choice = 2;
    EXPECT_THROW(combiner.to_string(), std::runtime_error);
}

struct Snapshot {
    std::int64_t iteration;
    float previous_prediction;
    std::size_t traces;
    std::int64_t counter;
};

Snapshot snapshot(const OPIX& combiner) {
    return {combiner.iteration, combiner.previous_prediction, combiner.slm_weights.size(),
            combiner.models.empty() ? -1 : combiner.models[0]->pcumulative_conflict};
}

TEST(Batch, RefusedBeforeAnythingChangesWhenAnArrayIsShort) {
    OPIX combiner;
    std::vector<float> output(3, -1.0f);
    EXPECT_THROW(combiner.predict_proba(output), std::invalid_argument);  // no model

    combiner.add_model(make_model("A", {0.9f, 0.1f, 0.8f}));
    combiner.add_model(make_model("B", {0.9f, 0.95f, 0.8f}));
    combiner.add_model(make_model("C", {0.1f, 0.9f, 0.8f}));
    combiner.enable_debugging = true;
    combiner.predict_proba(std::span<float>(output).first(2));
    const Snapshot before = snapshot(combiner);
    combiner.models[2]->prediction_cache = shared<float>({0.1f, 0.9f});

    const auto refused = [&](const char* expected) {
        try {
            combiner.predict_proba(output);
            ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), expected);
        }
        const Snapshot after = snapshot(combiner);
        EXPECT_EQ(after.iteration, before.iteration);
        EXPECT_EQ(after.previous_prediction, before.previous_prediction);
        EXPECT_EQ(after.traces, before.traces);
        EXPECT_EQ(after.counter, before.counter);
        EXPECT_EQ(output[2], -1.0f);
    };
    refused("prediction_cache of model \"C\" holds 2 entries but the batch has 3 samples");
    combiner.models[2]->prediction_cache = {};
    refused("prediction_cache of model \"C\" is not set (0 entries) but the batch has 3 samples");
    combiner.models[2]->prediction_cache = shared<float>({0.1f, 0.9f, 0.8f});
    combiner.multi_flow = true;
    combiner.id_list = shared<std::int64_t>({1, 2});
    refused("id_list holds 2 entries but the batch has 3 samples (multi_flow is on)");
    combiner.multi_flow = false;
    combiner.compare_to_true_labels = true;
    refused("true_labels is not set (0 entries) but the batch has 3 samples (compare_to_true_labels is on)");
    combiner.compare_to_true_labels = false;

    // Values that would turn the evaluation into NaN.
    combiner.models[1]->prediction_cache = shared<float>({0.9f, std::nanf(""), 0.8f});
    refused("prediction_cache of model \"B\" holds nan at sample 1; class-1 probabilities must lie in [0, 1]");
    combiner.models[1]->prediction_cache = shared<float>({0.9f, 0.95f, 1.5f});
    refused("prediction_cache of model \"B\" holds 1.5 at sample 2; class-1 probabilities must lie in [0, 1]");
    combiner.models[1]->prediction_cache = shared<float>({0.9f, 0.95f, 0.8f});
    combiner.models[0]->trust.u = 0.5f;
    refused(
        "trust of model \"A\" is b = 0.784314, d = 0.196078, u = 0.5, a = 0; "
        "b, d, u, a must be in range [0;1] and b+d+u=1");
    combiner.models[0]->trust_from_mcc(0.8f);
    combiner.models[0]->pclass_bonus = std::nanf("");
    refused("pclass_bonus of model \"A\" is nan; a bonus must be a number");
    combiner.models[0]->pclass_bonus = 0.0f;
    combiner.r = -1.0f;
    refused("r is -1; the half-penalty count must be finite and at least 0");
}

TEST(Batch, ProbabilityCheckFindsTheFirstBadEntryInLongArrays) {
    // The check runs in blocks; the bad entry may sit anywhere in one.
    for (const std::size_t bad : {std::size_t{0}, std::size_t{255}, std::size_t{256}, std::size_t{1000}}) {
        std::vector<float> values(1001, 0.5f);
        values[bad] = -0.25f;
        values[1000] = 2.0f;  // later ones are not reported
        OPIX combiner;
        combiner.add_model(make_model("A", values));
        std::vector<float> output(1001);
        try {
            combiner.predict_proba(output);
            ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument& error) {
            const std::string shown = bad == 1000 ? "2" : "-0.25";
            EXPECT_EQ(error.what(), "prediction_cache of model \"A\" holds " + shown + " at sample " +
                                        std::to_string(bad) + "; class-1 probabilities must lie in [0, 1]");
        }
    }
}

TEST(Batch, ProbabilityCheckReportsTheFirstModelWithABadEntry) {
    // The check reads blocks of samples across several models at once; what
    // it reports is still the first model in registration order that holds a
    // bad entry, at its first one, wherever the others lie.
    struct Case {
        std::vector<std::pair<std::size_t, std::size_t>> bad;  // (model, sample), each set to -0.5
        std::size_t model, sample;                             // the one reported
    };
    const Case cases[] = {
        {{{12, 3}, {3, 900}}, 3, 900},   // a later model's earlier entry does not come first
        {{{3, 900}, {3, 10}}, 3, 10},    // nor does a model's later entry
        {{{8, 5}, {7, 600}}, 7, 600},    // across the boundary of the rows read together
        {{{5, 300}, {2, 700}}, 2, 700},  // an earlier model found in a later block
        {{{19, 0}}, 19, 0},
        {{{0, 999}, {19, 0}}, 0, 999},
    };
    for (const Case& c : cases) {
        OPIX combiner;
        std::vector<std::vector<float>> rows(20, std::vector<float>(1000, 0.5f));
        for (const auto& [model, sample] : c.bad) rows[model][sample] = -0.5f;
        for (std::size_t i = 0; i < rows.size(); ++i) combiner.add_model(make_model("m" + std::to_string(i), rows[i]));
        std::vector<float> output(1000, -1.0f);
        try {
            combiner.predict_proba(output);
            ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), "prediction_cache of model \"m" + std::to_string(c.model) +
                                        "\" holds -0.5 at sample " + std::to_string(c.sample) +
                                        "; class-1 probabilities must lie in [0, 1]");
        }
        EXPECT_EQ(output, std::vector<float>(1000, -1.0f));
    }
}

TEST(Batch, DebuggingFlowsAndLabelsFillEveryTrace) {
    OPIX combiner(0.15f, 0.5f, 1.0f, 0.5f, 0);
    combiner.add_model(make_model("A", {0.9f, 0.1f, 0.8f, 0.7f}));
    combiner.add_model(make_model("B", {0.9f, 0.95f, 0.8f, 0.6f}));
    combiner.add_model(make_model("C", {0.1f, 0.9f, 0.8f, 0.2f}));
    combiner.enable_debugging = true;
    combiner.multi_flow = true;
    combiner.compare_to_true_labels = true;
    combiner.id_list = shared<std::int64_t>({7, 7, 9, 7});
    combiner.true_labels = shared<std::uint8_t>({1, 0, 1, 0});

    std::vector<std::uint8_t> labels(4, 9);
    combiner.predict(labels);
    EXPECT_EQ(combiner.iteration, 4);
    EXPECT_EQ(combiner.previous_flow_id, 7);
    for (std::uint8_t label : labels) EXPECT_LE(label, 1);
    ASSERT_EQ(combiner.slm_weights.size(), 4u);
    ASSERT_EQ(combiner.slm_uncertainty.size(), 4u);
    for (const auto& list : combiner.slm_weights) EXPECT_EQ(list.size(), 4u);
    for (const auto& list : combiner.slm_dist_to_avg) EXPECT_EQ(list.size(), 4u);
    EXPECT_EQ(combiner.flow_states.size(), 3u);  // 7, 9 and the state filed under the start id
    EXPECT_GT(combiner.models[2]->ncumulative_conflict + combiner.models[2]->pcumulative_conflict, 0);
}

// A flow whose models keep a penalty with no conflict count is not at rest
// when its last count ends, even when the flow evaluated before it started its
// conflicts from rest: filed as at rest, it would lose that penalty.
TEST(Flows, AFlowAwayFromRestStaysAwayWhenItsLastCountEnds) {
    OPIX combiner;
    const std::vector<float> steady = {0.49f, 0.8f, 0.8f, 0.6f, 0.8f};
    std::vector<float> outlier = steady;
    outlier[0] = 0.99f;  // in conflict in flow 5's first sample, which starts from rest
    for (const char* name : {"A", "B", "C", "D"})
        combiner.add_model(make_model(name, std::string(name) == "C" ? outlier : steady));
    combiner.multi_flow = true;
    combiner.id_list = shared<std::int64_t>({7});
    std::vector<float> output(1);
    combiner.predict_proba(output);  // flow 7 is live at the end of this batch

    BSL_SM& a = *combiner.models[0];
    BSL_SM& b = *combiner.models[1];
    a.penalty = 0.3f;  // no count: A is away from rest for good
    modify_trust(a.trust, a.penalty, a.modified_trust);
    b.conflict_count = 1.0f;  // B's conflict ends in flow 7's second sample of the next batch
    b.penalty = count_penalty(b.conflict_count, combiner.m, combiner.r);
    modify_trust(b.trust, b.penalty, b.modified_trust);
    const Opinion a_modified = a.modified_trust;

    combiner.id_list = shared<std::int64_t>({5, 7, 7, 5, 7});
    output.resize(5);
    combiner.predict_proba(output);
    EXPECT_EQ(combiner.models[2]->pcumulative_conflict, 1);
    EXPECT_EQ(b.conflict_count, 0.0f);
    EXPECT_EQ(bits(a.penalty), bits(0.3f));
    EXPECT_EQ(bits(a.modified_trust.b), bits(a_modified.b));
    EXPECT_EQ(bits(a.modified_trust.d), bits(a_modified.d));
}

// Eight flows in turn. C disagrees on flow 1's first sample and counts a
// conflict there; flow 1's second sample takes half the count off (a fusion,
// which discounts every model), and its third, among samples of flows at
// rest, ends it (no fusion: only C is discounted). No later sample discounts
// a model again, so after the batch C's discounted opinion is that of the
// third sample, by C's trust without a penalty, and the others' are those
// of the second. With D's trust dogmatic, a new flow starts with D's
// modified trust apart from rest, so flow 1 is not known to be at rest
// but for C's count when that count ends.
TEST(Flows, TheSamplesThatEndAFlowsCountsLeaveTheirDiscountedOpinions) {
    for (bool dogmatic : {false, true}) {
        SCOPED_TRACE(dogmatic ? "D dogmatic" : "no trust dogmatic");
        const std::size_t samples = 40;
        const std::vector<float> steady(samples, 0.7f);
        std::vector<float> outlier = steady;
        outlier[0] = 0.05f;
        OPIX combiner;
        for (const char* name : {"A", "B", "C", "D"})
            combiner.add_model(make_model(name, std::string(name) == "C" ? outlier : steady));
        if (dogmatic) combiner.models[3]->set_initial_trust_opinion(0.9f, 0.1f, 0.0f);
        std::vector<std::int64_t> ids(samples);
        for (std::size_t k = 0; k < samples; ++k) ids[k] = static_cast<std::int64_t>(k % 8 + 1);
        combiner.multi_flow = true;
        combiner.id_list = shared(ids);
        std::vector<float> output(samples);
        combiner.predict_proba(output);

        // The sample of flow 1 at `sample`, discounted by `model`'s trust without a penalty.
        const auto discounted_at_rest = [&](const BSL_SM& model, std::size_t sample) {
            Opinion rest = model.trust;
            modify_trust(model.trust, 0.0f, rest);
            Opinion information;
            information.b = 0.7f;
            information.d = 1.0f - information.b;
            information.a = output[sample - 8];  // flow 1's previous prediction is its base rate
            Opinion expected;
            information.trust_discounting(rest, expected);
            return expected;
        };
        const auto expect_discounted = [](const BSL_SM& model, const Opinion& expected) {
            SCOPED_TRACE(model.name);
            EXPECT_EQ(bits(model.discounted_opinion.b), bits(expected.b));
            EXPECT_EQ(bits(model.discounted_opinion.d), bits(expected.d));
            EXPECT_EQ(bits(model.discounted_opinion.u), bits(expected.u));
            EXPECT_EQ(bits(model.discounted_opinion.a), bits(expected.a));
        };
        const BSL_SM& a = *combiner.models[0];
        const BSL_SM& c = *combiner.models[2];
        EXPECT_EQ(c.pcumulative_conflict + c.ncumulative_conflict, 1);
        EXPECT_EQ(c.conflict_count, 0.0f);
        expect_discounted(c, discounted_at_rest(c, 16));
        expect_discounted(a, discounted_at_rest(a, 8));
    }
}

TEST(FusionWeights, FullyTrustedModelsShareTheWeight) {
    OPIX combiner;
    for (const char* name : {"A", "B", "C"}) combiner.add_model(make_model(name, {0.5f}));
    combiner.models[0]->trust = Opinion(1.0f, 0.0f, 0.0f, 0.0f);
    combiner.models[2]->trust = Opinion(1.0f, 0.0f, 0.0f, 0.0f);
    combiner.compute_fusion_weights();
    EXPECT_EQ(combiner.fusion_weights, (std::vector<float>{0.5f, 0.0f, 0.5f, 0.0f}));
}

TEST(FusionWeights, ManyConfidentModelsDoNotUnderflow) {
    OPIX combiner;
    for (int i = 0; i < 30; ++i) {
        combiner.add_model(make_model("m" + std::to_string(i), {0.5f}));
        combiner.models.back()->trust = Opinion(0.99f, 0.0f, 0.01f, 0.0f);
    }
    combiner.compute_fusion_weights();
    float sum = 0.0f;
    for (std::size_t i = 0; i < 30; ++i) {
        // Equal trust: equal shares of the trusted mass.
        EXPECT_NEAR(combiner.fusion_weights[i], 0.99f / 30.0f, 1e-6f);
        sum += combiner.fusion_weights[i];
    }
    EXPECT_EQ(combiner.fusion_weights[30], 1.0f - sum);
    EXPECT_NEAR(combiner.fusion_weights[30], 0.01f, 1e-5f);

    // So many that the products underflow in double as well.
    for (int i = 30; i < 400; ++i) {
        combiner.add_model(make_model("m" + std::to_string(i), {0.5f}, 1.0f));
        combiner.models.back()->trust = Opinion(0.99f, 0.0f, 0.01f, 0.0f);
    }
    combiner.compute_fusion_weights();
    for (std::size_t i = 0; i < 400; ++i) EXPECT_NEAR(combiner.fusion_weights[i], 0.99f / 400.0f, 1e-7f);

    // And one fully trusted model among them takes all the weight.
    combiner.models[7]->trust = Opinion(1.0f, 0.0f, 0.0f, 0.0f);
    combiner.compute_fusion_weights();
    for (std::size_t i = 0; i < 400; ++i) EXPECT_EQ(combiner.fusion_weights[i], i == 7 ? 1.0f : 0.0f);
    EXPECT_EQ(combiner.fusion_weights[400], 0.0f);
}

}  // namespace
}  // namespace opix
