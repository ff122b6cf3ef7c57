// The portable form of a stream's state: a checkpoint of the whole stream,
// and one flow's state alone. Little-endian, floats as their raw binary32
// bits, versioned, with a CRC-32 trailer; docs/stream_format.md has the table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "stream/stream.hpp"

namespace opix {

inline constexpr std::uint32_t stream_format_version = 1;

// CRC-32 of zlib (reflected polynomial 0xedb88320, start and final xor ~0).
std::uint32_t crc32(std::string_view bytes);

std::string encode_checkpoint(const StreamSnapshot& snapshot);
// Refuses (std::invalid_argument, naming the flow and the field) another
// version, a bad CRC, a short or overlong buffer, an invalid configuration,
// a non-finite value, a negative count, and a conflicting-model count that
// disagrees with the counts.
StreamSnapshot decode_checkpoint(std::string_view bytes);

// A flow's state with what it fits: the format version, the model count and
// the CRC-32 of the stream's configuration.
std::string encode_flow_state(const StreamConfig& config, std::int64_t id, const FlowState& state);
// Refuses, as decode_checkpoint does, and also a state made for another
// configuration than `config`.
std::pair<std::int64_t, FlowState> decode_flow_state(const StreamConfig& config, std::string_view bytes);

}  // namespace opix
