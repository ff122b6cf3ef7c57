#include <string>
#include <unordered_map>

#include <nanobind/stl/string.h>
#include <nanobind/stl/unordered_map.h>
#include <nanobind/stl/vector.h>

#include "bindings/bind.hpp"

namespace opix::bindings {

using namespace nb::literals;

namespace {

// The registered models as Python sees them: the model objects themselves.
using ModelMap = std::unordered_map<std::string, BSL_SM*>;

int visit_model(const ModelRef& model, visitproc visit, void* arg) {
    if (const ModelKeeper* keeper = std::get_deleter<ModelKeeper>(model)) Py_VISIT(keeper->object);
    return 0;
}

// A combiner can sit in a reference cycle with its models (a model subclass
// that refers back to it): show the collector what the combiner holds. A
// model registered by add_model sits in the list and the map under one
// reference, which must be reported once. A handle is copied into the list
// and the map only, at most once into each, so a map entry whose handle has
// another owner shares it with the list. (An owner elsewhere, a handle on
// its way out of the registry, can only hide an entry from the collector,
// which then keeps its model alive: it never reports a reference twice.)
int opix_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    const OPIX& combiner = *nb::inst_ptr<OPIX>(self);
    for (const ModelRef& model : combiner.models)
        if (int result = visit_model(model, visit, arg)) return result;
    for (const auto& entry : combiner.slmodels_dict)
        if (entry.second.use_count() == 1)
            if (int result = visit_model(entry.second, visit, arg)) return result;
    return 0;
}

int opix_clear(PyObject* self) {
    if (nb::inst_ready(self)) nb::inst_ptr<OPIX>(self)->clear_all_models();
    return 0;
}

PyType_Slot opix_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(opix_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(opix_clear)},
    {0, nullptr},
};

}  // namespace

void bind_ensemble(nb::module_& m) {
    nb::class_<OPIX>(m, "OPIX_cpp", nb::type_slots(opix_slots))
        .def(nb::init<>())
        // Python's keyword defaults differ from OPIX()'s settings in r (1, not
        // 5); written as doubles, so that the signature reads 0.15, not the
        // float32 nearest to it.
        .def(nb::init<float, float, float, float, std::int32_t>(), "conflict_threshold"_a = 0.15, "m"_a = 0.5,
             "r"_a = 1.0, "trust_restore_speed"_a = 0.5, "base_rate_choice"_a = 0)
        .def("__str__", &OPIX::to_string)
        .def(
            "add_model", [](OPIX& self, BSL_SM& model) { self.add_model(hold_model(&model)); }, "model"_a)
        .def("remove_model", &OPIX::remove_model, "name"_a)
        .def("clear_all_models", &OPIX::clear_all_models)
        // The output arrays are never converted: results written into a
        // temporary copy would be lost while the call reports success.
        .def(
            "predict_proba",
            [](OPIX& self, const Array<float>& class1_predictions) {
                self.predict_proba({class1_predictions.data(), class1_predictions.shape(0)});
            },
            nb::arg("class1_predictions").noconvert())
        .def(
            "predict",
            [](OPIX& self, const Array<std::uint8_t>& predicted_labels) {
                self.predict({predicted_labels.data(), predicted_labels.shape(0)});
            },
            nb::arg("predicted_labels").noconvert())
        .def("clear_bonuses", &OPIX::clear_bonuses)
        .def_rw("m", &OPIX::m)
        .def_rw("r", &OPIX::r)
        .def_prop_rw(
            "id_list", [](const OPIX& self) { return shared_array_object<std::int64_t>(self.id_list); },
            [](OPIX& self, const Array<std::int64_t>& array) { self.id_list = share_array<std::int64_t>(array); })
        .def_prop_rw(
            "true_labels", [](const OPIX& self) { return shared_array_object<bool>(self.true_labels); },
            [](OPIX& self, const Array<bool>& array) { self.true_labels = share_array<std::uint8_t>(array); })
        .def_prop_rw(
            "slmodels_dict",
            [](const OPIX& self) {
                ModelMap result;
                for (const auto& [name, model] : self.slmodels_dict) result.emplace(name, model.get());
                return result;
            },
            [](OPIX& self, const ModelMap& models) {
                std::unordered_map<std::string, ModelRef> held;
                for (const auto& [name, model] : models) held.emplace(name, hold_model(model));
                self.slmodels_dict.swap(held);
            },
            nb::rv_policy::reference,
            // Named here: the property copies its getter's docstring before
            // BSL_SM_cpp is registered (see bind_model.cpp).
            nb::for_getter(nb::sig("def slmodels_dict(self) -> dict[str, opix_cpp.BSL_SM_cpp]")))
        .def_rw("slm_dist_to_avg", &OPIX::slm_dist_to_avg)
        .def_rw("slm_uncertainty", &OPIX::slm_uncertainty)
        .def_rw("slm_penalties", &OPIX::slm_penalties)
        .def_rw("slm_weights", &OPIX::slm_weights)
        .def_rw("multi_flow", &OPIX::multi_flow)
        .def_rw("compare_to_true_labels", &OPIX::compare_to_true_labels)
        .def_rw("enable_debugging", &OPIX::enable_debugging)
        .def_rw("conflict_threshold", &OPIX::conflict_threshold)
        .def_rw("base_rate_choice", &OPIX::base_rate_choice);
}

}  // namespace opix::bindings
