// The private extension module behind opix.Stream: one class over the core's
// Stream, which owns its combiner and models. opix_cpp's own surface stays
// as it is; the companion package is this module's only user.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "stream/stream.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

template <class T>
using Array = nb::ndarray<T, nb::numpy, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

template <class T, class U>
std::span<const T> view(const std::optional<Array<U>>& array) {
    if (!array) return {};
    return {reinterpret_cast<const T*>(array->data()), array->shape(0)};
}

// One micro-batch: a models x samples matrix of class-1 probabilities, each
// model's row contiguous (a slice of columns of a larger matrix is one too).
// Another layout is not taken (false, nothing changed): the caller makes it
// contiguous, which costs it a copy only then.
using Matrix = nb::ndarray<const float, nb::numpy, nb::ndim<2>, nb::device::cpu>;

template <class Out>
bool combine(opix::Stream& stream, const Matrix& probabilities,
             const std::optional<Array<const std::int64_t>>& flow_ids,
             const std::optional<Array<const bool>>& true_labels, Array<Out> out) {
    const std::size_t samples = probabilities.shape(1);
    if (samples > 1 && probabilities.stride(1) != 1) return false;
    std::vector<std::span<const float>> rows;
    rows.reserve(probabilities.shape(0));
    for (std::size_t i = 0; i < probabilities.shape(0); ++i)
        rows.emplace_back(probabilities.data() + static_cast<std::ptrdiff_t>(i) * probabilities.stride(0), samples);
    stream.combine(rows, view<std::int64_t>(flow_ids), view<std::uint8_t>(true_labels),
                   std::span<Out>(out.data(), out.shape(0)));
    return true;
}

using Counters = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
std::vector<Counters> counters_of(const std::vector<opix::ConflictCounters>& counters) {
    std::vector<Counters> result;
    for (const auto& c : counters)
        result.emplace_back(c.pcumulative_conflict, c.pconflict_TP, c.ncumulative_conflict, c.nconflict_TN);
    return result;
}

using Trust = std::tuple<float, float, float>;
using Bonuses = std::pair<float, float>;

std::unique_ptr<opix::Stream> make_stream(const std::vector<std::string>& names, const std::vector<Trust>& trust,
                                          const std::vector<Bonuses>& bonuses, float conflict_threshold, float m,
                                          float r, float trust_restore_speed, std::int32_t base_rate_choice,
                                          bool flows) {
    if (trust.size() != names.size() || bonuses.size() != names.size())
        throw std::invalid_argument("names, trust and bonuses need one entry per model each");
    opix::StreamConfig config{conflict_threshold, m, r, trust_restore_speed, base_rate_choice, flows, {}};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto [b, d, u] = trust[i];
        config.models.push_back({names[i], b, d, u, bonuses[i].first, bonuses[i].second});
    }
    return std::make_unique<opix::Stream>(std::move(config));
}

std::string_view bytes_view(const nb::bytes& data) { return {data.c_str(), data.size()}; }
nb::bytes to_bytes(const std::string& data) { return nb::bytes(data.data(), data.size()); }

}  // namespace

NB_MODULE(_opix_stream, m) {
    nb::class_<opix::Stream>(m, "StreamCore")
        .def(nb::new_(&make_stream), "names"_a, "trust"_a, "bonuses"_a, "conflict_threshold"_a, "m"_a, "r"_a,
             "trust_restore_speed"_a, "base_rate_choice"_a, "flows"_a)
        .def("combine", &combine<float>, "probabilities"_a, "flow_ids"_a.none(), "true_labels"_a.none(), "out"_a)
        .def("combine_labels", &combine<std::uint8_t>, "probabilities"_a, "flow_ids"_a.none(), "true_labels"_a.none(),
             "out"_a)
        .def("counters", [](const opix::Stream& stream) { return counters_of(stream.counters()); })
        .def("last_counters", [](const opix::Stream& stream) { return counters_of(stream.last_counters()); })
        .def("flow_ids", &opix::Stream::flow_ids)
        .def("flow_count", &opix::Stream::flow_count)
        .def(
            "forget",
            [](opix::Stream& stream, const Array<const std::int64_t>& ids) {
                stream.forget(std::span<const std::int64_t>(ids.data(), ids.shape(0)));
            },
            "ids"_a)
        .def("evict", &opix::Stream::evict, "keep"_a)
        .def("checkpoint", [](const opix::Stream& stream) { return to_bytes(stream.checkpoint()); })
        .def_static(
            "restore", [](const nb::bytes& data) { return opix::Stream::restore(bytes_view(data)); }, "data"_a)
        .def(
            "flow_state", [](const opix::Stream& stream, std::int64_t id) { return to_bytes(stream.flow_state(id)); },
            "id"_a)
        .def(
            "put_flow_states",
            [](opix::Stream& stream, const std::vector<std::pair<std::int64_t, nb::bytes>>& states) {
                std::vector<std::pair<std::int64_t, std::string_view>> views;
                views.reserve(states.size());
                for (const auto& [id, data] : states) views.emplace_back(id, bytes_view(data));
                stream.put_flow_states(views);
            },
            "states"_a)
        .def_prop_ro("names",
                     [](const opix::Stream& stream) {
                         std::vector<std::string> names;
                         for (const auto& model : stream.config().models) names.push_back(model.name);
                         return names;
                     })
        .def_prop_ro("trust",
                     [](const opix::Stream& stream) {
                         std::vector<Trust> trust;
                         for (const auto& model : stream.config().models) trust.emplace_back(model.b, model.d, model.u);
                         return trust;
                     })
        .def_prop_ro("bonuses",
                     [](const opix::Stream& stream) {
                         std::vector<Bonuses> bonuses;
                         for (const auto& model : stream.config().models)
                             bonuses.emplace_back(model.nclass_bonus, model.pclass_bonus);
                         return bonuses;
                     })
        .def_prop_ro("settings",
                     [](const opix::Stream& stream) {
                         const opix::StreamConfig& config = stream.config();
                         return std::make_tuple(config.conflict_threshold, config.m, config.r,
                                                config.trust_restore_speed, config.base_rate_choice);
                     })
        .def_prop_ro("flows", [](const opix::Stream& stream) { return stream.config().flows; });
}
