// Bit-exact float32 across architectures: fixed, seeded batches whose outputs,
// counters, model state and traces must reproduce, bit for bit, the lines of
// golden_bits.txt, which were written on x86-64. A compiler that fuses a
// multiply-add, or vector code that sums in another order, changes some line.
//
// After an intended change of the results, rewrite the file on x86-64:
//   OPIX_GOLDEN_UPDATE=1 ctest --test-dir build/cpp -R test_golden
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ensemble/opix.hpp"
#include "fixtures.hpp"

namespace opix {
namespace {

using testing::bits;
using testing::shared;

// FNV-1a over 64-bit words fed by value: the hash depends on the bits of the
// numbers, not on byte order or struct layout.
class BitHash {
public:
    void add(std::uint64_t word) {
        for (int byte = 0; byte < 8; ++byte) {
            value_ ^= (word >> (8 * byte)) & 0xffu;
            value_ *= 0x100000001b3u;
        }
    }
    void add(std::int64_t value) { add(static_cast<std::uint64_t>(value)); }
    void add(float value) { add(std::uint64_t{bits(value)}); }
    void add(const Opinion& opinion) { add_all(opinion.b, opinion.d, opinion.u, opinion.a); }
    void add(const std::vector<float>& values) {
        add(std::uint64_t{values.size()});
        for (float value : values) add(value);
    }
    template <class... Values>
    void add_all(const Values&... values) {
        (add(values), ...);
    }
    std::uint64_t value() const { return value_; }

private:
    std::uint64_t value_ = 0xcbf29ce484222325u;
};

using testing::Draws;

// The batches keep away from edge cases whose handling may still change (a
// dogmatic trust losing its last belief, results rounded past 0 or 1, float32
// products that underflow with many models), so that the file records the
// ordinary arithmetic: inputs in [124, 900] / 1024, dogmatic trust beliefs of
// at least 0.75, at most 20 models.
struct Config {
    int n = 2;
    std::int32_t mode = 0;   // base_rate_choice
    bool flows = false;      // multi_flow over three interleaved flows
    bool dogmatic = false;   // every third trust dogmatic (u = 0), class bonuses on every model
    bool labels = false;     // predict() with compare_to_true_labels
    bool debugging = false;  // the traces are compared too

    std::string name() const {
        char text[16];
        std::snprintf(text, sizeof text, "n%02d-mode%d", n, static_cast<int>(mode));
        std::string result = text;
        if (flows) result += "-flows";
        if (dogmatic) result += "-dogmatic";
        if (labels) result += "-labels";
        if (debugging) result += "-debug";
        return result;
    }
};

std::vector<Config> configs() {
    std::vector<Config> all;
    for (int n : {2, 5, 10, 20})
        for (std::int32_t mode : {0, 1})
            for (bool flows : {false, true}) all.push_back({.n = n, .mode = mode, .flows = flows});
    for (std::int32_t mode : {0, 1}) {
        all.push_back({.n = 5, .mode = mode, .dogmatic = true});
        all.push_back({.n = 10, .mode = mode, .flows = true, .labels = true});
        all.push_back({.n = 5, .mode = mode, .flows = true, .debugging = true});
        all.push_back({.n = 20, .mode = mode, .flows = true, .dogmatic = true, .labels = true, .debugging = true});
    }
    return all;
}

std::uint64_t seed_of(const std::string& name) {
    // Seeded by name, so that adding a configuration leaves the others' lines alone.
    BitHash hash;
    for (char c : name) hash.add(std::uint64_t{static_cast<unsigned char>(c)});
    return hash.value();
}

void add_models(OPIX& combiner, const Config& config, Draws& draws) {
    for (int i = 0; i < config.n; ++i) {
        auto model = std::make_shared<BSL_SM>();
        model->name = "m" + std::to_string(i);
        model->trust_from_mcc(static_cast<float>(140 + draws.below(100)) / 256.0f);
        if (config.dogmatic) {
            if (i % 3 == 1) {
                const float belief = static_cast<float>(192 + 16 * draws.below(4)) / 256.0f;
                model->set_initial_trust_opinion(belief, 1.0f - belief, 0.0f);
            }
            // Drawn one statement at a time: the order of a call's arguments is the compiler's choice.
            const float class_0 = draws.fraction(0, 128);
            const float class_1 = draws.fraction(0, 128);
            model->set_bonuses(class_0, class_1);
        }
        combiner.add_model(std::move(model));
    }
}

// Members agree within 0.1 on one class; on one sample in five one member flips
// to the other side, so conflicts come and decay and both ways to the final
// opinion run. On one sample in four the true label is the other class, so the
// flipped member is sometimes right.
void load_batch(OPIX& combiner, Draws& draws, std::size_t samples) {
    const auto n = static_cast<std::uint32_t>(combiner.models.size());
    std::vector<std::vector<float>> predictions(n);
    std::vector<std::uint8_t> truth;
    std::vector<std::int64_t> flows;
    for (std::size_t sample = 0; sample < samples; ++sample) {
        const bool positive = draws.below(2) == 1;
        const std::uint32_t flipped = draws.below(5) == 0 ? draws.below(n) : n;
        for (std::uint32_t i = 0; i < n; ++i) {
            const float p = positive ? draws.fraction(800, 900) : draws.fraction(124, 224);
            predictions[i].push_back(i == flipped ? 1.0f - p : p);
        }
        truth.push_back(positive != (draws.below(4) == 0) ? 1 : 0);
        flows.push_back(std::int64_t{3} + 5 * draws.below(3));
    }
    for (std::uint32_t i = 0; i < n; ++i) combiner.models[i]->prediction_cache = shared(std::move(predictions[i]));
    combiner.true_labels = shared(std::move(truth));
    combiner.id_list = shared(std::move(flows));
}

// The debugging printout goes to C stdout; what is compared is the traces.
class QuietStdout {
public:
    QuietStdout() : saved_(dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_;
};

// The debugging printout discounts every information opinion anew, so a
// comparison with a batch printed leaves the discounted opinions out.
std::uint64_t state_hash(const OPIX& combiner, bool with_discounted = true) {
    BitHash hash;
    hash.add_all(combiner.iteration, combiner.previous_prediction, combiner.previous_flow_id,
                 std::int64_t{combiner.conflicting_models}, combiner.reference_opinion, combiner.final_opinion,
                 combiner.fusion_weights);
    if (with_discounted)
        for (const Opinion& opinion : combiner.discounted_opinions) hash.add(opinion);
    std::vector<std::int64_t> flow_ids = combiner.flow_states.ids();
    std::sort(flow_ids.begin(), flow_ids.end());
    for (std::int64_t id : flow_ids) {
        const FlowState state = combiner.flow_states.state(id);
        hash.add_all(id, state.previous_prediction, std::int64_t{state.conflicting_models}, state.conflict_counts,
                     state.bonuses, state.penalties);
    }
    for (const ModelRef& model : combiner.models) {
        hash.add_all(model->conflict, model->conflict_count, model->penalty, model->bonus, model->trust,
                     model->modified_trust, model->information_opinion);
        if (with_discounted) hash.add(model->discounted_opinion);
        hash.add_all(model->pcumulative_conflict, model->ncumulative_conflict, model->pconflict_TP,
                     model->nconflict_TN);
    }
    return hash.value();
}

std::uint64_t trace_hash(const OPIX& combiner) {
    BitHash hash;
    for (const Trace* trace :
         {&combiner.slm_dist_to_avg, &combiner.slm_uncertainty, &combiner.slm_penalties, &combiner.slm_weights}) {
        hash.add(std::uint64_t{trace->size()});
        for (const std::vector<float>& list : *trace) hash.add(list);
    }
    return hash.value();
}

// One batch as one line: "<config> batch<k>" is its key, the hashes are what
// must match, the counters and the last probability are there to be read.
std::string run_batch(OPIX& combiner, const Config& config, int batch, std::size_t samples) {
    BitHash outputs;
    if (config.labels) {
        std::vector<std::uint8_t> labels(samples);
        combiner.predict(labels);
        for (std::uint8_t label : labels) outputs.add(std::uint64_t{label});
    } else {
        std::vector<float> probabilities(samples);
        combiner.predict_proba(probabilities);
        for (float probability : probabilities) outputs.add(probability);
    }

    std::int64_t positive = 0, negative = 0, true_positive = 0, true_negative = 0;
    for (const ModelRef& model : combiner.models) {
        positive += model->pcumulative_conflict;
        negative += model->ncumulative_conflict;
        true_positive += model->pconflict_TP;
        true_negative += model->nconflict_TN;
    }
    char traces[17] = "-";
    if (config.debugging)
        std::snprintf(traces, sizeof traces, "%016llx", static_cast<unsigned long long>(trace_hash(combiner)));
    char line[256];
    std::snprintf(line, sizeof line,
                  "%-38s batch%d outputs=%016llx state=%016llx traces=%-16s conflicts=%lld/%lld tp/tn=%lld/%lld "
                  "last=%08x/%.9g",
                  config.name().c_str(), batch, static_cast<unsigned long long>(outputs.value()),
                  static_cast<unsigned long long>(state_hash(combiner)), traces, static_cast<long long>(positive),
                  static_cast<long long>(negative), static_cast<long long>(true_positive),
                  static_cast<long long>(true_negative), static_cast<unsigned>(bits(combiner.previous_prediction)),
                  static_cast<double>(combiner.previous_prediction));
    return line;
}

// Two batches of different lengths: the second starts from the state that
// the first leaves in the models.
std::vector<std::string> golden_lines(const Config& config) {
    Draws draws(seed_of(config.name()));
    OPIX combiner(0.15f, 0.5f, 5.0f, 0.5f, config.mode);
    add_models(combiner, config, draws);
    combiner.multi_flow = config.flows;
    combiner.compare_to_true_labels = config.labels;
    combiner.enable_debugging = config.debugging;

    std::vector<std::string> lines;
    const std::size_t lengths[] = {64, 48};
    for (int batch = 1; batch <= 2; ++batch) {
        load_batch(combiner, draws, lengths[batch - 1]);
        QuietStdout quiet;
        lines.push_back(run_batch(combiner, config, batch, lengths[batch - 1]));
    }
    return lines;
}

// Members agree within 8/1024 around a common value; on one sample in 25 one
// member flips to the other side, so that quiet stretches form and break, and
// with `flows` flows (none for 0) the samples of a flow in conflict mix with
// those of flows at rest.
void load_stretches(OPIX& combiner, Draws& draws, std::size_t samples, std::uint32_t flows) {
    const auto n = static_cast<std::uint32_t>(combiner.models.size());
    std::vector<std::vector<float>> predictions(n);
    std::vector<std::uint8_t> truth;
    std::vector<std::int64_t> ids;
    for (std::size_t sample = 0; sample < samples; ++sample) {
        const bool positive = draws.below(2) == 1;
        const std::uint32_t centre = positive ? 780 + draws.below(100) : 144 + draws.below(100);
        const std::uint32_t flipped = draws.below(25) == 0 ? draws.below(n) : n;
        for (std::uint32_t i = 0; i < n; ++i) {
            const float p = draws.fraction(centre - 8, centre + 8);
            predictions[i].push_back(i == flipped ? 1.0f - p : p);
        }
        truth.push_back(positive != (draws.below(4) == 0) ? 1 : 0);
        ids.push_back(flows == 0 ? 0 : std::int64_t{1} + draws.below(flows));
    }
    for (std::uint32_t i = 0; i < n; ++i) combiner.models[i]->prediction_cache = shared(std::move(predictions[i]));
    combiner.true_labels = shared(std::move(truth));
    combiner.id_list = shared(std::move(flows == 0 ? std::vector<std::int64_t>{} : ids));
}

// The debugging mode evaluates every sample the per-sample way; without it,
// quiet stretches, flows side by side and flow samples worked out on their
// rows take over. Both must give the same outputs and leave the same state
// (all but the traces and the discounted opinions) after every batch, bit
// for bit.
TEST(Ways, TheShortWaysLeaveWhatThePerSampleWayLeaves) {
    for (int n : {2, 3, 5, 8, 11, 17})
        for (std::int32_t mode : {0, 1})
            for (std::uint32_t flows : {0u, 3u, 12u})
                for (bool odd : {false, true}) {
                    const Config config{.n = n, .mode = mode, .flows = flows != 0, .dogmatic = odd, .labels = odd};
                    SCOPED_TRACE(config.name() + " over " + std::to_string(flows) + " flows");
                    const std::uint64_t seed = seed_of(config.name()) + flows;
                    OPIX short_ways(0.15f, 0.5f, 5.0f, 0.5f, mode);
                    OPIX per_sample(0.15f, 0.5f, 5.0f, 0.5f, mode);
                    per_sample.enable_debugging = true;
                    for (OPIX* combiner : {&short_ways, &per_sample}) {
                        Draws draws(seed);
                        add_models(*combiner, config, draws);
                        combiner->multi_flow = config.flows;
                        combiner->compare_to_true_labels = config.labels;
                    }
                    Draws batches(seed + 1);
                    for (std::size_t samples : {200, 37, 129}) {
                        const Draws start = batches;
                        std::vector<std::uint32_t> outputs[2];
                        int way = 0;
                        for (OPIX* combiner : {&short_ways, &per_sample}) {
                            batches = start;
                            load_stretches(*combiner, batches, samples, flows);
                            std::vector<float> probabilities(samples);
                            QuietStdout quiet;
                            combiner->predict_proba(probabilities);
                            for (float probability : probabilities) outputs[way].push_back(bits(probability));
                            ++way;
                        }
                        ASSERT_EQ(outputs[0], outputs[1]) << "a batch of " << samples;
                        ASSERT_EQ(state_hash(short_ways, false), state_hash(per_sample, false))
                            << "a batch of " << samples;
                    }
                }
}

// A batch stopped by a refused fusion leaves, whichever ways it took, what the
// per-sample way leaves at the failing sample, and the next batch goes on from
// there alike. Flow B's members all vote 1.0, and B's third sample puts member
// 0 in conflict, so B's samples fuse from then on; with 60 or 90 models of
// equal trust, rounding in the fusion of so many agreeing opinions soon
// refuses its result. B comes every fourth sample among five flows whose
// members nearly agree, on probabilities high enough that member 0's 0.0
// departs from them too (without flows, all samples run on one state). The
// next batch, whose members all nearly agree, starts with B or with the flow
// of the last sample that completed, under which it files the live state. In
// mode 1 the flows go through the short ways without their rows.
TEST(Ways, ABatchStoppedByARefusedFusionLeavesWhatThePerSampleWayLeaves) {
    constexpr std::size_t samples = 160;
    const auto load = [](OPIX& combiner, std::uint64_t seed, bool refusing, std::int64_t first_flow) {
        const std::size_t n = combiner.models.size();
        Draws draws(seed);
        std::vector<std::vector<float>> predictions(n);
        std::vector<std::uint8_t> truth;
        std::vector<std::int64_t> ids;
        std::size_t others = 0;
        for (std::size_t sample = 0; sample < samples; ++sample) {
            const bool in_b = sample % 4 == 0;
            ids.push_back(in_b ? 0 : std::int64_t{1} + static_cast<std::int64_t>(others++ % 5));
            const std::uint32_t centre = 780 + draws.below(140);
            for (std::size_t i = 0; i < n; ++i) {
                const float p = draws.fraction(centre - 3, centre + 3);
                predictions[i].push_back(refusing && in_b ? (i == 0 && sample == 8 ? 0.0f : 1.0f) : p);
            }
            truth.push_back(draws.below(2) == 1 ? 1 : 0);
        }
        ids[0] = first_flow;
        for (std::size_t i = 0; i < n; ++i) combiner.models[i]->prediction_cache = shared(std::move(predictions[i]));
        combiner.true_labels = shared(std::move(truth));
        combiner.id_list = shared(std::move(ids));
    };
    // The outputs' bits, and whether the batch was refused.
    const auto run = [](OPIX& combiner, bool labels, std::vector<std::uint32_t>& outputs) {
        QuietStdout quiet;
        std::vector<float> probabilities(samples, -3.0f);
        std::vector<std::uint8_t> predicted(samples, 7);
        bool refused = false;
        try {
            if (labels)
                combiner.predict(predicted);
            else
                combiner.predict_proba(probabilities);
        } catch (const std::range_error&) {
            refused = true;
        }
        outputs.clear();
        for (std::size_t k = 0; k < samples; ++k) outputs.push_back(labels ? predicted[k] : bits(probabilities[k]));
        return refused;
    };

    for (std::int32_t mode : {0, 1})
        for (std::size_t n : {60, 90})
            for (bool flows : {false, true})
                for (bool labels : {false, true})
                    for (bool b_first : {false, true}) {
                        if (!flows && b_first) continue;  // without flows there is only one state
                        SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(n) + " models" +
                                     (flows ? ", flows" : "") + (labels ? ", labels" : "") +
                                     (b_first ? ", B first" : ""));
                        OPIX short_ways(0.15f, 0.5f, 1.0f, 0.05f, mode);
                        OPIX per_sample(0.15f, 0.5f, 1.0f, 0.05f, mode);
                        per_sample.enable_debugging = true;
                        std::vector<std::uint32_t> outputs[2];
                        int way = 0;
                        for (OPIX* combiner : {&short_ways, &per_sample}) {
                            for (std::size_t i = 0; i < n; ++i) {
                                auto model = std::make_shared<BSL_SM>();
                                model->name = "m" + std::to_string(i);
                                model->set_initial_trust_opinion(0.52f, 0.47f, 0.01f);
                                combiner->add_model(std::move(model));
                            }
                            combiner->multi_flow = flows;
                            combiner->compare_to_true_labels = labels;
                            load(*combiner, n, true, 0);
                            ASSERT_TRUE(run(*combiner, labels, outputs[way++])) << "the fusion should refuse a sample";
                        }
                        ASSERT_EQ(outputs[0], outputs[1]);
                        ASSERT_EQ(short_ways.iteration, per_sample.iteration);
                        ASSERT_GT(short_ways.iteration, 8);
                        EXPECT_EQ(state_hash(short_ways), state_hash(per_sample)) << "after the refused batch";

                        const std::int64_t first_flow = b_first ? 0 : short_ways.id_list.data[short_ways.iteration - 1];
                        way = 0;
                        for (OPIX* combiner : {&short_ways, &per_sample}) {
                            load(*combiner, n + 1, false, first_flow);
                            ASSERT_FALSE(run(*combiner, labels, outputs[way++]));
                        }
                        EXPECT_EQ(outputs[0], outputs[1]) << "in the next batch";
                        EXPECT_EQ(state_hash(short_ways, false), state_hash(per_sample, false))
                            << "after the next batch";
                    }
}

// Without flows, the sample right after a quiet stretch refuses its fusion
// (the others' modified trusts, set above 1 by hand, carry the fused belief
// past 1): the combiner is left with the stretch's last final opinion, as the
// per-sample way leaves it.
TEST(Ways, AFusionRefusedRightAfterAQuietStretchLeavesWhatThePerSampleWayLeaves) {
    std::vector<float> a(16, 0.5f);
    a[10] = 0.0f;  // in conflict
    for (std::int32_t mode : {0, 1}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        OPIX short_ways(0.15f, 0.5f, 1.0f, 0.5f, mode);
        OPIX per_sample(0.15f, 0.5f, 1.0f, 0.5f, mode);
        per_sample.enable_debugging = true;
        std::vector<float> outputs[2] = {std::vector<float>(16, -3.0f), std::vector<float>(16, -3.0f)};
        int way = 0;
        for (OPIX* combiner : {&short_ways, &per_sample}) {
            for (const char* name : {"A", "B", "C", "D", "E"}) {
                const bool first = std::string(name) == "A";
                ModelRef model = testing::make_model(name, first ? a : std::vector<float>(16, 0.5f));
                if (first) {
                    model->set_initial_trust_opinion(0.6f, 0.2f, 0.2f);
                } else {
                    model->set_initial_trust_opinion(0.7f, 0.2f, 0.1f);
                    model->modified_trust.b = 1.5f;
                    model->modified_trust.d = 0.0f;
                }
                combiner->add_model(std::move(model));
            }
            QuietStdout quiet;
            EXPECT_THROW(combiner->predict_proba(outputs[way++]), std::range_error);
        }
        EXPECT_EQ(outputs[0], outputs[1]);
        EXPECT_EQ(short_ways.iteration, 10);
        EXPECT_EQ(state_hash(short_ways), state_hash(per_sample));
    }
}

std::string key_of(const std::string& line) {
    std::istringstream fields(line);
    std::string config, batch;
    fields >> config >> batch;
    return config + " " + batch;
}

constexpr const char* golden_header =
    "# Bits of the core's float32 results over fixed, seeded batches (tests/cpp/test_golden.cpp).\n"
    "# outputs, state and traces: 64-bit FNV-1a hashes of the batch's outputs, of the combiner's\n"
    "# and models' state after it, and of the debugging traces; conflicts (p/n), tp/tn and the last\n"
    "# probability (bits/value) are there to be read. Written on x86-64 by\n"
    "#   OPIX_GOLDEN_UPDATE=1 ctest --test-dir build/cpp -R test_golden\n";

TEST(Golden, BatchesReproduceTheBitsWrittenOnX86_64) {
    std::vector<std::string> actual;
    for (const Config& config : configs())
        for (std::string& line : golden_lines(config)) actual.push_back(std::move(line));

    const char* update = std::getenv("OPIX_GOLDEN_UPDATE");
    if (update != nullptr && std::string(update) == "1") {
#if defined(__x86_64__)
        std::ofstream file(OPIX_GOLDEN_FILE);
        file << golden_header;
        for (const std::string& line : actual) file << line << '\n';
        ASSERT_TRUE(file.flush()) << "could not write " << OPIX_GOLDEN_FILE;
        std::printf("rewrote %s\n", OPIX_GOLDEN_FILE);
        return;
#else
        FAIL() << "the golden file is written on x86-64 only; other architectures are held to it";
#endif
    }

    std::ifstream file(OPIX_GOLDEN_FILE);
    ASSERT_TRUE(file) << "cannot read " << OPIX_GOLDEN_FILE;
    std::map<std::string, std::string> expected;
    for (std::string line; std::getline(file, line);)
        if (!line.empty() && line[0] != '#') expected.emplace(key_of(line), line);

    SCOPED_TRACE("after an intended change of results, rewrite the file on x86-64 with OPIX_GOLDEN_UPDATE=1");
    for (const std::string& line : actual) {
        const auto entry = expected.find(key_of(line));
        if (entry == expected.end()) {
            ADD_FAILURE() << "no golden line for: " << line;
            continue;
        }
        EXPECT_EQ(line, entry->second);
        expected.erase(entry);
    }
    for (const auto& entry : expected) ADD_FAILURE() << "golden line of no configuration: " << entry.second;
}

}  // namespace
}  // namespace opix
