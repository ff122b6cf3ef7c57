// Models and combiners for the core tests, built without an interpreter.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ensemble/opix.hpp"

namespace opix::testing {

// The returned array points into the vector's own buffer and carries the shared pointer as its
// third part, which keeps that buffer alive.
template <class T>
SharedArray<const T> shared(std::vector<T> values) {
    auto storage = std::make_shared<std::vector<T>>(std::move(values));
    return {storage->data(), storage->size(), storage};
}

inline ModelRef make_model(const std::string& name, std::vector<float> predictions, float mcc = 0.8f) {
    auto model = std::make_shared<BSL_SM>();
    model->name = name;
    model->prediction_cache = shared(std::move(predictions));
    model->trust_from_mcc(mcc);
    return model;
}

// Comparing bit patterns tells 0.0f from -0.0f and lets a NaN equal itself, which float equality
// does not.
inline std::uint32_t bits(float value) {
    std::uint32_t result;
    std::memcpy(&result, &value, sizeof result);
    return result;
}

// SplitMix64: the same numbers on every platform, which the standard
// distributions do not promise.
class Draws {
public:
    explicit Draws(std::uint64_t seed) : state_(seed) {}
    std::uint32_t below(std::uint32_t bound) { return static_cast<std::uint32_t>(next() % bound); }
    // k / 1024 is exact in float32: the inputs themselves cannot drift.
    float fraction(std::uint32_t low, std::uint32_t high) {
        return static_cast<float>(low + below(high - low + 1)) / 1024.0f;
    }

private:
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
        return z ^ (z >> 31);
    }
    std::uint64_t state_;
};

}  // namespace opix::testing
