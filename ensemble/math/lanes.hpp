// Eight samples side by side in vector registers, for the quiet stretch. The
// operators work lane by lane with the scalar IEEE operations, so a lane has
// the bits of the scalar code. Eight floats travel between functions in
// registers with AVX and in memory without, so every function that takes or
// returns them is inlined into the loop (which may be built for AVX), whatever
// the optimisation level: none is ever called across the two conventions.
// (Only the quiet stretch includes this header: GCC notes those conventions
// wherever it reads such a function, see CMakeLists.txt.)
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ensemble/math/rules.hpp"

namespace opix {

#define OPIX_LANES OPIX_RULE
inline constexpr std::size_t lane_count = 8;
typedef float Lanes __attribute__((vector_size(lane_count * sizeof(float))));
typedef std::int32_t LaneMask __attribute__((vector_size(lane_count * sizeof(float))));

OPIX_LANES Lanes load(const float* values) {
    Lanes lanes;
    std::memcpy(&lanes, values, sizeof lanes);
    return lanes;
}
OPIX_LANES Lanes splat(float value) { return broadcast<Lanes>(value); }
template <>
OPIX_LANES Lanes absolute<Lanes>(Lanes value) {
    return reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(value) & 0x7fffffff);
}
// Whether any lane is set.
OPIX_LANES bool any(LaneMask mask) {
    typedef std::uint64_t Pairs __attribute__((vector_size(sizeof(LaneMask))));
    const Pairs pairs = reinterpret_cast<Pairs>(mask);
    std::uint64_t folded = 0;
    for (std::size_t k = 0; k < lane_count / 2; ++k) folded |= pairs[k];
    return folded != 0;
}
// The number of lanes before the first one set.
OPIX_LANES std::size_t lanes_before(LaneMask mask) {
    std::uint32_t set = 1u << lane_count;
    for (std::size_t k = 0; k < lane_count; ++k) set |= static_cast<std::uint32_t>(mask[k] & 1) << k;
    return static_cast<std::size_t>(std::countr_zero(set));
}

}  // namespace opix
