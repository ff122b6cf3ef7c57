/*
 * Exposes opinions and the free functions over them to Python; list arguments arrive as temporary
 * vectors of Opinion built for the one call.
 */
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "bindings/bind.hpp"

namespace opix::bindings {

using namespace nb::literals;

void bind_opinion_functions(nb::module_& m) {
    m.def(
        "average_fusion", [](const std::vector<Opinion>& all_opinions) { return average_fusion(all_opinions); },
        "all_opinions"_a);
    // The result goes into the Opinion passed as out, which the Python caller creates first.
    // Registering this before the Opinion class works because argument types are looked up when
    // the function is called.
    m.def("modify_trust", &modify_trust, "trust"_a, "offset"_a, "out"_a);
    m.def(
        "uncertainty_product",
        [](const std::vector<Opinion>& all_opinions, std::int32_t exception_index) {
            return uncertainty_product(all_opinions, exception_index);
        },
        "all_opinions"_a, "exception_index"_a);
}

void bind_opinion(nb::module_& m) {
    // Writing b, d, u or a from Python stores the number directly, with no check at that moment;
    // validate_opinions is a separate call.
    nb::class_<Opinion>(m, "Opinion")
        .def(nb::init<>())
        .def(nb::init<float, float, float, float>(), "b"_a, "d"_a, "u"_a, "a"_a = 0)
        .def("__str__", &Opinion::to_string)
        .def("validate_opinions", &Opinion::validate_opinions)
        .def("set_parameters", &Opinion::set_parameters, "b"_a, "d"_a, "u"_a, "a"_a = 0)
        .def("calculate_conflict", &Opinion::calculate_conflict, "reference"_a)
        .def("trust_discounting", &Opinion::trust_discounting, "trust"_a, "out"_a)
        .def("projected_probability", &Opinion::projected_probability)
        .def("print_opinion", &Opinion::print_opinion)
        .def_rw("b", &Opinion::b)
        .def_rw("d", &Opinion::d)
        .def_rw("u", &Opinion::u)
        .def_rw("a", &Opinion::a);
}

}  // namespace opix::bindings
