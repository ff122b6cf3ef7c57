// The portable state format, written and read field by field in
// little-endian order whatever the machine's own, so that a checkpoint made
// on one architecture restores on any other with the same bits.
#include "stream/state_format.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "support/print.hpp"

namespace opix {

namespace {

// Both magics are 8 bytes long, as header_least counts on. They differ, so a flow state handed to
// decode_checkpoint is refused at once instead of being misread.
constexpr std::string_view checkpoint_magic = "OPIXSTRM";
constexpr std::string_view flow_state_magic = "OPIXFLOW";

// Entry i is what eight one-bit steps make of i, so that crc32 can take a whole byte per step. For
// 0x80, seven shifts leave 1, and the eighth, with the low bit set, gives 0 ^ 0xedb88320 =
// 0xedb88320.
constexpr std::array<std::uint32_t, 256> crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t value = byte;
        for (int bit = 0; bit < 8; ++bit) value = (value & 1u) ? (value >> 1) ^ 0xedb88320u : value >> 1;
        table[byte] = value;
    }
    return table;
}

// Collects the encoded bytes in one growing string. Signed integers and floats pass through
// unsigned_le as bit patterns, so the byte order is decided in one place. Strings are appended
// without a length, which write_config therefore writes ahead of each name.
class Writer {
public:
    void u32(std::uint32_t value) { unsigned_le(value, 4); }
    void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
    void u64(std::uint64_t value) { unsigned_le(value, 8); }
    void i64(std::int64_t value) { u64(static_cast<std::uint64_t>(value)); }
    void f32(float value) { u32(std::bit_cast<std::uint32_t>(value)); }
    void bytes(std::string_view value) { out_.append(value); }
    // The CRC is computed before u32 appends its four bytes, so the trailer does not cover itself.
    // This must be the last write.
    void crc_trailer() { u32(crc32(out_)); }
    std::string& out() { return out_; }

private:
    // Lowest byte first: 0x0102 with size 4 becomes 02 01 00 00. Shifting the value, not copying
    // its memory, keeps the machine's byte order out of it.
    void unsigned_le(std::uint64_t value, int size) {
        for (int byte = 0; byte < size; ++byte) out_.push_back(static_cast<char>((value >> (8 * byte)) & 0xffu));
    }
    std::string out_;
};

// A field's name as a refusal gives it: a string, or a callable that makes
// it, so that a value that passes costs no string.
template <class Name>
std::string name_of(const Name& name) {
    if constexpr (std::is_invocable_v<const Name&>)
        return name();
    else
        return std::string(name);
}

// Reads what a Writer wrote; every refusal names what holds the value
// (`what`: "checkpoint" or "flow state") and the field.
class Reader {
public:
    // Only a view is kept, so the caller's buffer must outlive the Reader and the views that
    // bytes() hands out.
    Reader(std::string_view bytes, std::string what) : bytes_(bytes), what_(std::move(what)) {}

    template <class Name>
    [[noreturn]] void refuse(const Name& field, const std::string& reason) const {
        throw std::invalid_argument(what_ + ": " + name_of(field) + ": " + reason);
    }
    template <class Name>
    std::uint64_t unsigned_le(int size, const Name& field) {
        // Checked before any byte is touched, so at_ cannot pass the end of bytes_ and the
        // subtraction in need cannot wrap.
        need(static_cast<std::size_t>(size), field);
        std::uint64_t value = 0;
        // The cast to unsigned char stops a byte of 0x80 or more from spreading a sign over the
        // higher bits; the widening comes before the shift, which reaches 56.
        for (int byte = 0; byte < size; ++byte)
            value |= std::uint64_t{static_cast<unsigned char>(bytes_[at_ + static_cast<std::size_t>(byte)])}
                     << (8 * byte);
        at_ += static_cast<std::size_t>(size);
        return value;
    }
    template <class Name>
    std::uint32_t u32(const Name& field) {
        return static_cast<std::uint32_t>(unsigned_le(4, field));
    }
    template <class Name>
    std::int32_t i32(const Name& field) {
        return static_cast<std::int32_t>(u32(field));
    }
    template <class Name>
    std::uint64_t u64(const Name& field) {
        return unsigned_le(8, field);
    }
    template <class Name>
    std::int64_t i64(const Name& field) {
        return static_cast<std::int64_t>(u64(field));
    }
    template <class Name>
    float f32(const Name& field) {
        return std::bit_cast<float>(u32(field));
    }
    template <class Name>
    float finite(const Name& field) {
        const float value = f32(field);
        if (!std::isfinite(value)) refuse(field, "is " + format_general(value) + "; a stored value must be finite");
        return value;
    }
    template <class Name>
    std::string_view bytes(std::size_t size, const Name& field) {
        need(size, field);
        const std::string_view value = bytes_.substr(at_, size);
        at_ += size;
        return value;
    }
    template <class Name>
    void need(std::size_t size, const Name& field) const {
        // Compares the request with what is left, so that a huge length taken from the data cannot
        // wrap a sum. With 100 bytes, at_ 98 and size 4, only 2 are left and the message says 2
        // short.
        if (bytes_.size() - at_ < size)
            refuse(field, "the data ends after " + std::to_string(bytes_.size()) + " bytes, " +
                              std::to_string(at_ + size - bytes_.size()) + " short of this field (truncated?)");
    }
    // The magic, the version and the CRC-32 trailer, checked before any other field is read.
    void open(std::string_view magic, std::size_t least) {
        // From here on the magic, the version and the trailer are known to fit, so the
        // subtractions of 4 below cannot wrap.
        if (bytes_.size() < least)
            refuse("length", "it holds " + std::to_string(bytes_.size()) + " bytes, fewer than the " +
                                 std::to_string(least) + " of the smallest one (truncated?)");
        if (bytes_.substr(0, magic.size()) != magic)
            refuse("magic", "the data does not begin with \"" + std::string(magic) + "\"; it is no " + what_ +
                                " of an opix stream");
        at_ = magic.size();
        // Judged before the CRC, so that data of another version is reported as such whatever its
        // last four bytes hold.
        const std::uint32_t version = u32("version");
        if (version != stream_format_version)
            refuse("version", "format version " + std::to_string(version) + "; this build reads version " +
                                  std::to_string(stream_format_version) + " only");
        // The CRC covers all but the last four bytes, magic and version included. Those four get a
        // Reader of their own, because this one stands just after the version.
        const std::string_view body = bytes_.substr(0, bytes_.size() - 4);
        Reader trailer(bytes_.substr(bytes_.size() - 4), what_);
        const std::uint32_t stored = trailer.u32("crc32");
        const std::uint32_t computed = crc32(body);
        if (stored != computed)
            refuse("crc32", "the stored CRC-32 " + hex(stored) + " is not that of the data, " + hex(computed) +
                                " (corrupted or truncated)");
        // With the trailer cut off, need refuses a field that would run into it, and close finds
        // the end right after the last field.
        bytes_ = body;
    }
    // Both decoders call this last; without it, surplus bytes under a matching CRC would be
    // accepted silently.
    void close() const {
        if (at_ != bytes_.size())
            refuse("length", std::to_string(bytes_.size() - at_) + " bytes follow the last field");
    }
    std::size_t at() const { return at_; }
    std::string_view consumed_since(std::size_t start) const { return bytes_.substr(start, at_ - start); }

private:
    static std::string hex(std::uint32_t value) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string text = "0x00000000";
        for (int k = 0; k < 8; ++k) text[static_cast<std::size_t>(9 - k)] = digits[(value >> (4 * k)) & 0xfu];
        return text;
    }
    std::string_view bytes_;
    std::string what_;
    std::size_t at_ = 0;
};

// This order is the format: read_config reads the same sequence and config_crc hashes it, so a
// change here also changes which flow states a stream accepts. A model takes 24 bytes plus its
// name.
void write_config(Writer& out, const StreamConfig& config) {
    out.u32(static_cast<std::uint32_t>(config.models.size()));
    out.u32(config.flows ? 1u : 0u);
    out.f32(config.conflict_threshold);
    out.f32(config.m);
    out.f32(config.r);
    out.f32(config.trust_restore_speed);
    out.i32(config.base_rate_choice);
    for (const StreamModel& model : config.models) {
        out.u32(static_cast<std::uint32_t>(model.name.size()));
        out.bytes(model.name);
        out.f32(model.b);
        out.f32(model.d);
        out.f32(model.u);
        out.f32(model.nclass_bonus);
        out.f32(model.pclass_bonus);
    }
}

std::string model_field(std::size_t model, const std::string& field) {
    return "model " + std::to_string(model) + " " + field;
}

// Where `text` first breaks UTF-8 as Python decodes it (no overlong form, no
// surrogate, nothing above U+10FFFF), or npos: a name goes back to Python as
// a str, so one that is not text is refused here, not there.
std::size_t utf8_error(std::string_view text) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    std::size_t at = 0;
    while (at < text.size()) {
        const unsigned char lead = byte(at);
        // The sequence's length and the range of its second byte, which rules out the
        // overlong forms, the surrogates and what lies beyond U+10FFFF.
        std::size_t length = 1;
        unsigned char low = 0x80, high = 0xbf;
        if (lead < 0x80) {
            ++at;
            continue;
        }
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            if (lead == 0xe0) low = 0xa0;
            if (lead == 0xed) high = 0x9f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            if (lead == 0xf0) low = 0x90;
            if (lead == 0xf4) high = 0x8f;
        } else {
            return at;
        }
        // The length test comes first, so the bytes missing from a sequence cut off by the end of
        // the text are not read. For e0 80 80, low is a0 and the second byte 80 lies below it, so
        // the index of e0 is returned.
        if (text.size() - at < length || byte(at + 1) < low || byte(at + 1) > high) return at;
        for (std::size_t k = 2; k < length; ++k)
            if ((byte(at + k) & 0xc0) != 0x80) return at;
        at += length;
    }
    return std::string_view::npos;
}

// Checks only the layout, the names and that the models' numbers are finite. The rules on the
// settings and on the trusts are left to the Stream that decode_checkpoint builds from the result.
StreamConfig read_config(Reader& in) {
    StreamConfig config;
    const std::uint32_t n = in.u32("model count");
    if (n == 0) in.refuse("model count", "is 0; a stream has at least one model");
    const std::uint32_t flags = in.u32("flags");
    if (flags > 1) in.refuse("flags", "is " + std::to_string(flags) + "; only bit 0 (flows) is defined");
    config.flows = flags == 1;
    config.conflict_threshold = in.f32("conflict_threshold");
    config.m = in.f32("m");
    config.r = in.f32("r");
    config.trust_restore_speed = in.f32("trust_restore_speed");
    config.base_rate_choice = in.i32("base_rate_choice");
    // Nothing is reserved for n models, because n is still only a claim of the data: a count that
    // is too large ends in a refusal when a read runs past the end.
    for (std::uint32_t i = 0; i < n; ++i) {
        StreamModel model;
        const std::uint32_t length = in.u32(model_field(i, "name length"));
        model.name = std::string(in.bytes(length, model_field(i, "name")));
        if (const std::size_t bad = utf8_error(model.name); bad != std::string_view::npos)
            in.refuse(model_field(i, "name"), "is not UTF-8: no valid sequence begins at byte " + std::to_string(bad) +
                                                  " of its " + std::to_string(length));
        model.b = in.finite(model_field(i, "trust b"));
        model.d = in.finite(model_field(i, "trust d"));
        model.u = in.finite(model_field(i, "trust u"));
        model.nclass_bonus = in.finite(model_field(i, "nclass_bonus"));
        model.pclass_bonus = in.finite(model_field(i, "pclass_bonus"));
        config.models.push_back(std::move(model));
    }
    return config;
}

// A flow's (or, without flows, the combiner's) state: previous prediction,
// conflicting-model count, then per model the counts, the bonuses, the penalties.
void write_state(Writer& out, const FlowState& state) {
    out.f32(state.previous_prediction);
    out.i32(state.conflicting_models);
    // One whole array after the other, not model by model: two models give count 0, count 1, bonus
    // 0, bonus 1, penalty 0, penalty 1. No lengths are written, so each vector must hold one value
    // per model.
    for (const auto* values : {&state.conflict_counts, &state.bonuses, &state.penalties})
        for (const float value : *values) out.f32(value);
}

FlowState read_state(Reader& in, const StreamConfig& config, const std::string& owner) {
    const std::size_t n = config.models.size();
    FlowState state;
    state.conflict_counts.reserve(n);
    state.bonuses.reserve(n);
    state.penalties.reserve(n);
    // These make callables, so that a name is put together only for a refusal. `name` is captured
    // by value because the outer lambda's parameter is gone when the inner one runs; owner and
    // config outlive both.
    const auto field = [&](const char* name) { return [&owner, name] { return owner + " " + name; }; };
    const auto model_value = [&](const char* name, std::size_t model) {
        return [&owner, &config, name, model] {
            return owner + " " + name + "[" + std::to_string(model) + "] (model \"" + config.models[model].name + "\")";
        };
    };
    state.previous_prediction = in.finite(field("previous_prediction"));
    if (!(state.previous_prediction >= 0.0f && state.previous_prediction <= 1.0f))
        in.refuse(field("previous_prediction"),
                  "is " + format_general(state.previous_prediction) + "; a probability lies in [0, 1]");
    state.conflicting_models = in.i32(field("conflicting_models"));
    // Counted afresh to check the stored total: counts of 0, 2.5 and 1 require a
    // conflicting_models of 2.
    std::int32_t nonzero = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float count = in.finite(model_value("conflict_counts", i));
        if (count < 0.0f)
            in.refuse(model_value("conflict_counts", i),
                      "is " + format_general(count) + "; a conflict count is never negative");
        nonzero += count != 0.0f ? 1 : 0;
        state.conflict_counts.push_back(count);
    }
    for (std::size_t i = 0; i < n; ++i) state.bonuses.push_back(in.finite(model_value("bonuses", i)));
    for (std::size_t i = 0; i < n; ++i) state.penalties.push_back(in.finite(model_value("penalties", i)));
    if (state.conflicting_models != nonzero)
        in.refuse(field("conflicting_models"), "is " + std::to_string(state.conflicting_models) + " but " +
                                                   std::to_string(nonzero) +
                                                   " of its conflict counts are not 0; the two must agree");
    return state;
}

template <class Name>
std::int64_t read_flow_id(Reader& in, const Name& field) {
    const std::int64_t id = in.i64(field);
    // The combiner keeps this id for itself. Stream::check_batch refuses it in a batch, and this
    // keeps it from entering through stored state.
    if (id == std::numeric_limits<std::int64_t>::min())
        in.refuse(field, "is the smallest int64, which is no flow's id");
    return id;
}

std::string flow_name(std::int64_t id) { return "flow " + std::to_string(id); }

constexpr std::size_t header_least = 8 + 4 + 4;  // magic, version, trailer

}  // namespace

std::uint32_t crc32(std::string_view bytes) {
    static constexpr std::array<std::uint32_t, 256> table = crc_table();
    std::uint32_t crc = 0xffffffffu;
    for (const char byte : bytes) crc = table[(crc ^ static_cast<unsigned char>(byte)) & 0xffu] ^ (crc >> 8);
    return crc ^ 0xffffffffu;
}

// Writes the parts in the order decode_checkpoint reads them. The snapshot must hold one counters
// entry per model, and its flows must already be in ascending order of id without duplicates,
// since nothing is sorted here and decoding refuses any other order.
std::string encode_checkpoint(const StreamSnapshot& snapshot) {
    Writer out;
    const std::size_t n = snapshot.config.models.size();
    // An estimate to save regrowth, not a limit: with flows the fixed fields take 60 bytes, a
    // model 56 plus its name, and a flow record 24 + 12n.
    out.out().reserve(64 + n * 64 + snapshot.flows.size() * (24 + 12 * n));
    out.bytes(checkpoint_magic);
    out.u32(stream_format_version);
    write_config(out, snapshot.config);
    for (const ConflictCounters& counters : snapshot.counters) {
        out.i64(counters.pcumulative_conflict);
        out.i64(counters.pconflict_TP);
        out.i64(counters.ncumulative_conflict);
        out.i64(counters.nconflict_TN);
    }
    out.u64(snapshot.kept_samples);
    if (!snapshot.config.flows) {
        write_state(out, snapshot.live);
    } else {
        out.u64(snapshot.flows.size());
        for (const OPIX::KeptFlow& flow : snapshot.flows) {
            out.i64(flow.id);
            write_state(out, flow.state);
            out.u64(flow.last_used);
        }
    }
    out.crc_trailer();
    // out() returns a reference, so without the move the whole buffer would be copied.
    return std::move(out.out());
}

StreamSnapshot decode_checkpoint(std::string_view bytes) {
    Reader in(bytes, "checkpoint");
    in.open(checkpoint_magic, header_least);
    StreamSnapshot snapshot;
    snapshot.config = read_config(in);
    try {
        // A trial stream is built and dropped, so that a checkpoint obeys the same rules as a new
        // stream, such as unique names and valid trusts. Its refusals arrive as
        // std::invalid_argument and are thrown again under the field's name.
        Stream check(snapshot.config);
    } catch (const std::invalid_argument& error) {
        in.refuse("configuration", error.what());
    }
    const std::size_t n = snapshot.config.models.size();
    for (std::size_t i = 0; i < n; ++i) {
        ConflictCounters counters;
        const std::string name = "counters of model \"" + snapshot.config.models[i].name + "\"";
        // The pairs stand in the order in which encode_checkpoint writes the counters. They hold
        // pointers, so that the loop fills `counters` itself and not copies.
        for (auto [field, value] : {std::pair{"pcumulative_conflict", &counters.pcumulative_conflict},
                                    std::pair{"pconflict_TP", &counters.pconflict_TP},
                                    std::pair{"ncumulative_conflict", &counters.ncumulative_conflict},
                                    std::pair{"nconflict_TN", &counters.nconflict_TN}}) {
            *value = in.i64(name + " " + field);
            if (*value < 0)
                in.refuse(name + " " + field, "is " + std::to_string(*value) + "; a count is never negative");
        }
        snapshot.counters.push_back(counters);
    }
    snapshot.kept_samples = in.u64("kept_samples");
    if (!snapshot.config.flows) {
        snapshot.live = read_state(in, snapshot.config, "combiner");
        in.close();
        return snapshot;
    }
    const std::uint64_t flows = in.u64("flow count");
    // Each record takes 24 + 12n bytes: a count the data cannot hold is refused before it is reserved.
    const std::size_t record = 24 + 12 * n;
    // Dividing avoids the overflow that multiplying a claimed count could cause. With 3 models a
    // record takes 60 bytes, so 600 remaining bytes allow at most 10 flows. The trailer is counted
    // in, which makes this an upper bound only; each read still checks its own length.
    if (flows > (bytes.size() - in.at()) / record)
        in.refuse("flow count", "is " + std::to_string(flows) + ", more records than the data holds (truncated?)");
    snapshot.flows.reserve(static_cast<std::size_t>(flows));
    for (std::uint64_t k = 0; k < flows; ++k) {
        const std::int64_t id = read_flow_id(in, [k] { return "flow record " + std::to_string(k) + " id"; });
        // Strictly ascending ids let one comparison with the previous record rule out duplicates:
        // 3, 7, 7 is refused at the third. The test for empty guards back().
        if (!snapshot.flows.empty() && id <= snapshot.flows.back().id)
            in.refuse(flow_name(id) + " id", "comes after flow " + std::to_string(snapshot.flows.back().id) +
                                                 "; the records are sorted by id, each id once");
        FlowState state = read_state(in, snapshot.config, flow_name(id));
        const std::uint64_t last_used = in.u64([id] { return flow_name(id) + " last_used"; });
        // A flow put between batches is dated by the sample to come.
        if (last_used > snapshot.kept_samples + 1)
            in.refuse(flow_name(id) + " last_used", "is " + std::to_string(last_used) + ", after the stream's " +
                                                        std::to_string(snapshot.kept_samples) + " samples");
        snapshot.flows.push_back({id, last_used, std::move(state)});
    }
    in.close();
    return snapshot;
}

namespace {

// A fingerprint of the very bytes write_config produces, so names, model order and settings all
// count, down to a single bit of a float.
std::uint32_t config_crc(const StreamConfig& config) {
    Writer out;
    write_config(out, config);
    return crc32(out.out());
}

}  // namespace

// The result takes 40 + 12n bytes, 76 for three models: 28 up to the end of the id, 8 + 12n of
// state and 4 of trailer. No last_used is written, as it refers to one stream's own sample count;
// put_flow_states dates the flow anew.
std::string encode_flow_state(const StreamConfig& config, std::int64_t id, const FlowState& state) {
    Writer out;
    out.bytes(flow_state_magic);
    out.u32(stream_format_version);
    out.u32(static_cast<std::uint32_t>(config.models.size()));
    out.u32(config_crc(config));
    out.i64(id);
    write_state(out, state);
    out.crc_trailer();
    return std::move(out.out());
}

std::pair<std::int64_t, FlowState> decode_flow_state(const StreamConfig& config, std::string_view bytes) {
    Reader in(bytes, "flow state");
    in.open(flow_state_magic, header_least);
    const std::uint32_t n = in.u32("model count");
    // Compared before the fingerprint, which covers the count too, so that the refusal names the
    // plainer cause.
    if (n != config.models.size())
        in.refuse("model count",
                  "is " + std::to_string(n) + "; this stream has " + std::to_string(config.models.size()) + " models");
    const std::uint32_t crc = in.u32("configuration crc32");
    if (crc != config_crc(config))
        in.refuse("configuration crc32",
                  "the state was made by a stream of another configuration (names, trusts, bonuses or settings)");
    const std::int64_t id = read_flow_id(in, "id");
    FlowState state = read_state(in, config, flow_name(id));
    in.close();
    return {id, std::move(state)};
}

}  // namespace opix
