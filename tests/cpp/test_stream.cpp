// A stream's checkpoint is portable: the checkpoint written on x86-64 and
// committed in golden_stream.txt restores and goes on to the same bits on
// every architecture, and the checkpoint a machine writes is the same bytes.
//
// After an intended change of the results or of the format, rewrite the file on x86-64:
//   OPIX_GOLDEN_UPDATE=1 ctest --test-dir build/cpp -R test_stream
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "stream/state_format.hpp"
#include "stream/stream.hpp"

namespace opix {
namespace {

using testing::bits;
using testing::Draws;

// The returned model count has to stay at three, because make_batch fills exactly three rows and
// run passes one span per row. The committed golden lines depend on these settings, so changing a
// number here makes the golden test fail until the file is rewritten.
StreamConfig golden_config(bool flows) {
    StreamConfig config;
    config.flows = flows;
    config.r = 2.0f;
    // In each entry the first three numbers add up to 1 within float rounding, for example
    // 0.784313738 + 0.196078435 + 0.0196078438.
    config.models = {{"first", 0.784313738f, 0.196078435f, 0.0196078438f, 0.125f, 0.0625f},
                     {"second", 0.490196079f, 0.490196079f, 0.0196078438f, 0.0f, 0.25f},
                     {"third", 0.294117659f, 0.686274529f, 0.0196078438f, 0.0f, 0.0f}};
    return config;
}

// Members that mostly agree, and now and then one that does not; a dozen
// flows, some in runs.
struct Batch {
    // One inner vector per model, each holding one value per sample.
    std::vector<std::vector<float>> rows;
    // One id per sample, or empty when the batch was made without flows; run tests for emptiness
    // to decide whether to pass ids.
    std::vector<std::int64_t> ids;
    std::vector<std::uint8_t> truth;
};

// The seed alone decides the content, so the order and number of draws are part of the golden
// data: adding, dropping or moving a draw changes each value after it.
Batch make_batch(std::uint64_t seed, std::size_t samples, bool flows) {
    Draws draws(seed);
    Batch batch;
    batch.rows.resize(3);
    std::int64_t flow = 0;
    for (std::size_t sample = 0; sample < samples; ++sample) {
        const std::uint32_t centre = draws.below(1025);
        for (auto& row : batch.rows) {
            // About one value in ten is drawn from the whole range, regardless of centre; the
            // others stay within 20 steps of it.
            if (draws.below(10) == 0) {
                row.push_back(draws.fraction(0, 1024));
            } else {
                // The subtraction is unsigned, so a centre of 5 would wrap to a huge number
                // without this test; it gives 0 instead. At the other end, a centre of 1010 gives
                // the range 990 to 1024.
                const std::uint32_t low = centre < 20 ? 0 : centre - 20;
                row.push_back(draws.fraction(low, std::min<std::uint32_t>(1024, centre + 20)));
            }
        }
        // One time in three the previous id is kept, which makes the runs. Ids go from -5 (draw 0)
        // to 11000028 (draw 11), and samples before the first pick carry 0. Without flows the
        // short circuit skips the draws, so one seed gives different rows with and without flows.
        if (flows && draws.below(3) != 0) flow = static_cast<std::int64_t>(draws.below(12)) * 1000003 - 5;
        if (flows) batch.ids.push_back(flow);
        batch.truth.push_back(static_cast<std::uint8_t>(draws.below(2)));
    }
    return batch;
}

// Runs samples [from, to) of `batch` through `stream`; their probabilities' bits are appended to `out`.
void run(Stream& stream, const Batch& batch, std::size_t from, std::size_t to, std::vector<float>& out) {
    // The spans point into the batch without copying. Equal from and to give empty spans, which is
    // how the golden test feeds a piece with no samples.
    std::vector<std::span<const float>> rows;
    for (const auto& row : batch.rows) rows.emplace_back(row.data() + from, to - from);
    std::span<const std::int64_t> ids;
    if (!batch.ids.empty()) ids = std::span<const std::int64_t>(batch.ids.data() + from, to - from);
    std::vector<float> probabilities(to - from);
    stream.combine(rows, ids, std::span<const std::uint8_t>(batch.truth.data() + from, to - from), probabilities);
    out.insert(out.end(), probabilities.begin(), probabilities.end());
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const char byte : bytes) {
        // Where char is signed, a byte of 0x80 or more would be negative and index outside digits;
        // the cast keeps both halves in 0 to 15.
        text.push_back(digits[static_cast<unsigned char>(byte) >> 4]);
        text.push_back(digits[static_cast<unsigned char>(byte) & 0xfu]);
    }
    return text;
}

// Inverse of hex: "ab" becomes the single byte 0xab. An odd last digit is dropped, and std::stoi
// throws when a pair does not start with a hex digit.
std::string unhex(const std::string& text) {
    std::string bytes;
    for (std::size_t at = 0; at + 1 < text.size(); at += 2)
        bytes.push_back(static_cast<char>(std::stoi(text.substr(at, 2), nullptr, 16)));
    return bytes;
}

// Eight hex digits per value with no separator, so 1.0f adds "3f800000". Comparing bits rather
// than printed decimals makes even a last-bit difference visible.
std::string bits_of(const std::vector<float>& values) {
    std::string text;
    char word[10];
    for (const float value : values) {
        std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(bits(value)));
        text += word;
    }
    return text;
}

std::string counters_of(const Stream& stream) {
    std::string text;
    for (const ConflictCounters& c : stream.counters())
        text += std::to_string(c.pcumulative_conflict) + "," + std::to_string(c.pconflict_TP) + "," +
                std::to_string(c.ncumulative_conflict) + "," + std::to_string(c.nconflict_TN) + ";";
    return text;
}

// Maps the text before the first space of a line to the text after it. A file that cannot be
// opened gives an empty map, and a repeated key keeps its last value.
std::map<std::string, std::string> read_golden() {
    std::ifstream file(OPIX_GOLDEN_STREAM_FILE);
    std::map<std::string, std::string> lines;
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t space = line.find(' ');
        // With no space in the line, find gives npos and npos + 1 wraps to 0, so key and value are
        // both the whole line.
        lines[line.substr(0, space)] = line.substr(space + 1);
    }
    return lines;
}

// Each line starts with '#', which is what makes read_golden skip it.
constexpr const char* golden_header =
    "# A stream's checkpoint (hex) after 600 samples in three pieces, and what the stream restored from it\n"
    "# gives for 400 more: probabilities (float32 bits, hex), summed counters, the checkpoint then.\n"
    "# Written on x86-64 by tests/cpp/test_stream.cpp; after an intended change, rewrite it with\n"
    "#   OPIX_GOLDEN_UPDATE=1 ctest --test-dir build/cpp -R test_stream\n";

TEST(StreamGolden, ACommittedCheckpointRestoresAndGoesOnToTheSameBits) {
    const std::map<std::string, std::string> golden = read_golden();
    std::map<std::string, std::string> actual;
    for (const bool flows : {true, false}) {
        const std::string name = flows ? "flows." : "no_flows.";
        Stream stream(golden_config(flows));
        const Batch first = make_batch(flows ? 11 : 12, 600, flows);
        std::vector<float> ignored;
        // The middle piece is empty (250 to 250), so the checkpoint also covers a combine call
        // without samples between two real ones.
        for (const auto& [from, to] : {std::pair{0, 250}, std::pair{250, 250}, std::pair{250, 600}})
            run(stream, first, static_cast<std::size_t>(from), static_cast<std::size_t>(to), ignored);
        actual[name + "checkpoint"] = hex(stream.checkpoint());

        // Goes on from the committed checkpoint, not from this machine's own.
        const auto committed = golden.find(name + "checkpoint");
        // The fallback lets a missing file be written for the first time; in an ordinary run the
        // absent key still fails in the comparison below.
        const std::string start = committed != golden.end() ? unhex(committed->second) : stream.checkpoint();
        const std::unique_ptr<Stream> restored = Stream::restore(start);
        const Batch second = make_batch(flows ? 21 : 22, 400, flows);
        std::vector<float> probabilities;
        run(*restored, second, 0, 400, probabilities);
        actual[name + "continued"] = bits_of(probabilities);
        actual[name + "counters"] = counters_of(*restored);
        actual[name + "checkpoint_after"] = hex(restored->checkpoint());
    }

    const char* update = std::getenv("OPIX_GOLDEN_UPDATE");
    if (update != nullptr && std::string(update) == "1") {
#if defined(__x86_64__)
        std::ofstream file(OPIX_GOLDEN_STREAM_FILE);
        file << golden_header;
        for (const auto& [key, value] : actual) file << key << ' ' << value << '\n';
        // Flushing before the check brings buffered write errors to light. The skip that follows
        // returns from the test, so the new values are not compared with the old lines already
        // held in golden.
        ASSERT_TRUE(file.flush()) << "could not write " << OPIX_GOLDEN_STREAM_FILE;
        GTEST_SKIP() << "rewrote " << OPIX_GOLDEN_STREAM_FILE;
#else
        FAIL() << "the golden file is written on x86-64 only";
#endif
    }
    SCOPED_TRACE("after an intended change, rewrite the file on x86-64 with OPIX_GOLDEN_UPDATE=1");
    // Walks the computed keys, so a surplus line in the file goes unnoticed. A missing key ends
    // the test, while a differing value lets the other keys be checked too.
    for (const auto& [key, value] : actual) {
        const auto entry = golden.find(key);
        ASSERT_NE(entry, golden.end()) << "no line " << key << " in " << OPIX_GOLDEN_STREAM_FILE;
        EXPECT_EQ(value, entry->second) << key;
    }
}

// The combiner keeps the smallest int64 for "no flow": a batch that holds it
// anywhere is refused, naming its first sample, and changes nothing.
TEST(StreamBatch, TheReservedFlowIdIsRefusedWhereverItStands) {
    // First, inner and last position of the 200-sample batch that is refused below.
    for (const std::size_t sample : {std::size_t{0}, std::size_t{12}, std::size_t{199}}) {
        Stream stream(golden_config(true));
        Batch batch = make_batch(sample + 1, 300, true);
        std::vector<float> out;
        run(stream, batch, 0, 100, out);
        const std::string before = stream.checkpoint();
        // The refused batch starts at sample 100, and the message is expected to count from the
        // start of that batch: index 112 is reported as sample 12.
        batch.ids[100 + sample] = std::numeric_limits<std::int64_t>::min();
        try {
            run(stream, batch, 100, 300, out);
            ADD_FAILURE() << "no refusal for sample " << sample;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find("at sample " + std::to_string(sample) + " is the smallest int64"),
                      std::string::npos)
                << error.what();
        }
        // Equal checkpoint bytes before and after show that the samples ahead of the refused one
        // left no trace either.
        EXPECT_EQ(stream.checkpoint(), before);
    }
}

TEST(StreamFormat, Crc32IsZlibs) {
    EXPECT_EQ(crc32(""), 0u);
    EXPECT_EQ(crc32("123456789"), 0xcbf43926u);  // the check value of zlib's CRC-32
}

TEST(StreamFormat, NoTruncationOrFlippedBitOfACheckpointRestores) {
    Stream stream(golden_config(true));
    std::vector<float> ignored;
    run(stream, make_batch(31, 60, true), 0, 60, ignored);
    const std::string data = stream.checkpoint();
    // Covers each proper prefix, from the empty string up to one byte short.
    for (std::size_t length = 0; length < data.size(); ++length)
        EXPECT_THROW(Stream::restore(std::string_view(data).substr(0, length)), std::invalid_argument) << length;
    // Flips one bit at a time, bits 0, 3 and 6 of each byte, always starting from an intact copy.
    for (std::size_t at = 0; at < data.size(); ++at)
        for (int bit = 0; bit < 8; bit += 3) {
            std::string flipped = data;
            flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
            EXPECT_THROW(Stream::restore(flipped), std::invalid_argument) << at << " bit " << bit;
        }
}

}  // namespace
}  // namespace opix
