// Models and combiners for the core tests, built without an interpreter.
#pragma once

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

}  // namespace opix::testing
