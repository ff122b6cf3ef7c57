// Letting go of a model can run code that calls back into the combiner (in
// the module: a Python finalizer). That code must find the lock free and the
// registry consistent, whichever registry operation let go of the model.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ensemble/opix.hpp"
#include "fixtures.hpp"

namespace opix {
namespace {

// A model whose release runs `on_release` (once the combiner's handle is the last).
ModelRef model_calling_back(const std::string& name, std::function<void()> on_release) {
    auto model = testing::make_model(name, {0.9f, 0.2f, 0.7f});
    BSL_SM* raw = model.get();
    return ModelRef(raw, [keep = std::move(model), on_release = std::move(on_release)](BSL_SM*) mutable {
        on_release();
        keep.reset();
    });
}

struct Callback {
    const char* name;
    std::function<void(OPIX&, std::vector<std::string>&)> run;
};

const Callback callbacks[] = {
    {"clear_bonuses", [](OPIX& c, std::vector<std::string>&) { c.clear_bonuses(); }},
    {"predict_proba",
     [](OPIX& c, std::vector<std::string>& seen) {
         std::vector<float> output(3);
         try {
             c.predict_proba(output);
         } catch (const std::invalid_argument&) {  // every model may be gone
         }
         seen.push_back(std::to_string(c.nb_of_classifiers));
     }},
    {"add_model",
     [](OPIX& c, std::vector<std::string>& seen) {
         c.add_model(testing::make_model("late" + std::to_string(seen.size()), {0.5f, 0.5f, 0.5f}));
         seen.push_back("added");
     }},
    {"reads the registry",
     [](OPIX& c, std::vector<std::string>& seen) {
         seen.push_back(std::to_string(c.models.size()) + "/" + std::to_string(c.slmodels_dict.size()));
     }},
};

class ReleaseCallsBack : public ::testing::TestWithParam<Callback> {};

TEST_P(ReleaseCallsBack, DuringRemoveModel) {
    OPIX combiner;
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i)
        combiner.add_model(model_calling_back("m" + std::to_string(i), [&] { GetParam().run(combiner, seen); }));
    for (int i = 0; i < 4; ++i) combiner.remove_model("m" + std::to_string(i));
    EXPECT_EQ(seen.size(), GetParam().name == std::string("clear_bonuses") ? 0u : 4u);
    for (const ModelRef& model : combiner.models) EXPECT_EQ(model->name.rfind("late", 0), 0u);
}

TEST_P(ReleaseCallsBack, DuringClearAllModels) {
    OPIX combiner;
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i)
        combiner.add_model(model_calling_back("m" + std::to_string(i), [&] { GetParam().run(combiner, seen); }));
    combiner.clear_all_models();
    if (GetParam().name == std::string("reads the registry")) {
        // The registry was already empty when the first model went.
        EXPECT_EQ(seen, std::vector<std::string>(4, "0/0"));
    }
}

std::string callback_name(const ::testing::TestParamInfo<Callback>& callback) {
    std::string name = callback.param.name;
    for (char& c : name)
        if (c == ' ') c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Callbacks, ReleaseCallsBack, ::testing::ValuesIn(callbacks), callback_name);

TEST(ReleaseCallsBack, RemoveModelLeavesTheRegistryConsistentFirst) {
    OPIX combiner;
    std::vector<std::string> seen;
    combiner.add_model(testing::make_model("A", {0.5f}));
    combiner.add_model(model_calling_back("B", [&] {
        seen.push_back(std::to_string(combiner.nb_of_classifiers) + " " +
                       std::to_string(combiner.discounted_opinions.size()) + " " +
                       std::to_string(combiner.slmodels_dict.count("B")));
    }));
    combiner.add_model(testing::make_model("C", {0.5f}));
    combiner.remove_model("B");
    EXPECT_EQ(seen, std::vector<std::string>{"2 2 0"});
}

}  // namespace
}  // namespace opix
