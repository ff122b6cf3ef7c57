#include <nanobind/stl/string.h>

#include "bindings/bind.hpp"

namespace opix::bindings {

using namespace nb::literals;

ModelRef hold_model(BSL_SM* model) {
    if (!model) return nullptr;
    // Every model that reaches the bindings is the inside of a Python object.
    nb::handle object = nb::find(model);
    if (!object) throw std::invalid_argument("the model is not a Python object");
    return ModelRef(model, ModelKeeper{object.inc_ref().ptr()});
}

void bind_model(nb::module_& m) {
    nb::class_<BSL_SM>(m, "BSL_SM_cpp")
        .def(nb::init<>())
        .def("trust_from_mcc", &BSL_SM::trust_from_mcc, "mcc"_a, "w"_a = 2)
        .def("set_bonuses", &BSL_SM::set_bonuses, "class_0"_a, "class_1"_a)
        .def("set_initial_trust_opinion", &BSL_SM::set_initial_trust_opinion, "b"_a, "d"_a, "u"_a)
        .def_prop_rw(
            "prediction_cache", [](const BSL_SM& model) { return shared_array_object<float>(model.prediction_cache); },
            [](BSL_SM& model, const Array<float>& array) { model.prediction_cache = share_array<float>(array); })
        // A property copies its getter's docstring when it is made, before
        // Opinion is registered, so the type is named here; the stub renders
        // the same text.
        .def_ro("trust", &BSL_SM::trust, nb::for_getter(nb::sig("def trust(self) -> opix_cpp.Opinion")))
        .def_rw("modified_trust", &BSL_SM::modified_trust,
                nb::for_getter(nb::sig("def modified_trust(self) -> opix_cpp.Opinion")))
        .def_rw("pclass_bonus", &BSL_SM::pclass_bonus)
        .def_rw("nclass_bonus", &BSL_SM::nclass_bonus)
        .def_ro("pcumulative_conflict", &BSL_SM::pcumulative_conflict)
        .def_ro("pconflict_TP", &BSL_SM::pconflict_TP)
        .def_ro("ncumulative_conflict", &BSL_SM::ncumulative_conflict)
        .def_ro("nconflict_TN", &BSL_SM::nconflict_TN)
        .def_rw("name", &BSL_SM::name);
}

}  // namespace opix::bindings
