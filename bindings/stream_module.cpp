// The private extension module behind opix.Stream: one class over the core's
// Stream, which owns its combiner and models. opix_cpp's own surface stays
// as it is; the companion package is this module's only user.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <span>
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

// What a batch needs of NumPy: the array type (only its exact instances are
// taken as they are), numpy.empty for the output, and the output's two dtypes.
struct NumPy {
    nb::handle ndarray, empty, float32, uint8;
};

// Looked up at the first batch, not as the module loads (the stub generator
// imports the module where NumPy need not be installed), and held for the
// process's life. The GIL guards it: the lookup may run Python code, so the
// handles are stored together only once every one of them is found.
const NumPy& numpy_api() {
    static NumPy api;
    if (!api.ndarray) {
        const nb::module_ numpy = nb::module_::import_("numpy");
        const nb::object dtype = numpy.attr("dtype");
        nb::object ndarray = numpy.attr("ndarray"), empty = numpy.attr("empty");
        nb::object float32 = dtype("float32"), uint8 = dtype("uint8");
        if (!api.ndarray) api = {ndarray.release(), empty.release(), float32.release(), uint8.release()};
    }
    return api;
}

// An array's memory, through the buffer protocol, held while a batch reads it
// (nanobind's ndarray caster asks NumPy for a DLPack capsule, about three
// times as slow, which a micro-batch of a thousand samples notices).
class Held {
public:
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (held_) PyBuffer_Release(&view_);
    }
    // False, with the Python error set, when the object refuses.
    bool take(nb::handle object, int flags) {
        held_ = PyObject_GetBuffer(object.ptr(), &view_, flags) == 0;
        return held_;
    }
    const Py_buffer& view() const { return view_; }
    // The entries of a held one-dimensional array; none when nothing is held.
    template <class T>
    std::span<const T> entries() const {
        if (!held_) return {};
        return {static_cast<const T*>(view_.buf), static_cast<std::size_t>(view_.shape[0])};
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// Whether `array` is exactly a NumPy array of `ndim` dimensions whose entries
// are of one of `formats` (the buffer protocol's one-letter codes) and
// `itemsize` bytes, aligned, each row's entries side by side; its memory is
// then held. Anything else is left to the caller to convert.
bool take_as_given(Held& held, nb::handle array, int ndim, std::string_view formats, Py_ssize_t itemsize) {
    if (!array.type().is(numpy_api().ndarray)) return false;
    if (!held.take(array, PyBUF_RECORDS_RO)) {
        PyErr_Clear();  // a dtype the buffer protocol does not carry
        return false;
    }
    const Py_buffer& view = held.view();
    if (view.ndim != ndim || view.itemsize != itemsize || view.format == nullptr || view.format[0] == '\0' ||
        view.format[1] != '\0' || formats.find(view.format[0]) == std::string_view::npos)
        return false;
    const Py_ssize_t last = view.shape[ndim - 1];
    if (last > 1 && view.strides[ndim - 1] != itemsize) return false;
    if (ndim == 2 && view.strides[0] % itemsize != 0) return false;
    return reinterpret_cast<std::uintptr_t>(view.buf) % static_cast<std::uintptr_t>(itemsize) == 0;
}

// One micro-batch, in one call: a models x samples float32 matrix of class-1
// probabilities (each model's row contiguous; a slice of columns of a larger
// matrix is one too), int64 flow ids and bool true labels, one per sample, or
// None; the output is made here, float32 probabilities or uint8 labels. The
// stream checks the values before anything changes. Arrays of another type,
// dtype or layout are not taken: None, nothing changed, and the caller
// converts them (which costs it a copy only then).
nb::object combine(opix::Stream& stream, nb::handle probabilities, nb::handle flow_ids, nb::handle true_labels,
                   nb::handle labels) {
    const int as_labels = PyObject_IsTrue(labels.ptr());
    if (as_labels < 0) throw nb::python_error();
    Held matrix, ids, truth;
    if (!take_as_given(matrix, probabilities, 2, "f", sizeof(float)) ||
        !(flow_ids.is_none() || take_as_given(ids, flow_ids, 1, "lq", sizeof(std::int64_t))) ||
        !(true_labels.is_none() || take_as_given(truth, true_labels, 1, "?", sizeof(bool))))
        return nb::none();
    const Py_buffer& view = matrix.view();
    const auto samples = static_cast<std::size_t>(view.shape[1]);
    const NumPy& numpy = numpy_api();
    nb::object output = nb::borrow(numpy.empty)(samples, as_labels ? numpy.uint8 : numpy.float32);
    Held out;
    if (!out.take(output, PyBUF_WRITABLE)) throw nb::python_error();

    // Kept from call to call, and filled only after the last Python call (numpy.empty can run a finalizer
    // that evaluates a batch of its own): the stream reads it while it runs, which calls no Python.
    thread_local std::vector<std::span<const float>> rows;
    rows.clear();
    const auto* first = static_cast<const float*>(view.buf);
    for (Py_ssize_t i = 0; i < view.shape[0]; ++i)
        rows.emplace_back(first + i * (view.strides[0] / view.itemsize), samples);
    const auto id_span = ids.entries<std::int64_t>();
    const auto truth_span = truth.entries<std::uint8_t>();
    if (as_labels)
        stream.combine(rows, id_span, truth_span, std::span(static_cast<std::uint8_t*>(out.view().buf), samples));
    else
        stream.combine(rows, id_span, truth_span, std::span(static_cast<float*>(out.view().buf), samples));
    return output;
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
        .def("combine", &combine, "probabilities"_a, "flow_ids"_a.none(), "true_labels"_a.none(), "labels"_a,
             nb::sig("def combine(self, probabilities: object, flow_ids: object | None, true_labels: object | None, "
                     "labels: object) -> numpy.typing.NDArray[typing.Any] | None"))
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
