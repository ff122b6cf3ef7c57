// What the binding files share: the registration functions called by the
// module entry, and the two ways the bound objects hold Python objects
// (arrays beside a core object, registered models inside the combiner).
#pragma once

#include <memory>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "ensemble/opix.hpp"
#include "model/bsl_sm.hpp"
#include "model/shared_array.hpp"

namespace opix::bindings {

namespace nb = nanobind;

void bind_ensemble(nb::module_& m);
void bind_model(nb::module_& m);
void bind_opinion_functions(nb::module_& m);
void bind_opinion(nb::module_& m);

// A one-dimensional C-contiguous NumPy array of T in host memory.
template <class T>
using Array = nb::ndarray<T, nb::numpy, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Owns the Python array behind a SharedArray: the array object keeps the
// memory (and an exported buffer) alive, and the property reads it back.
template <class T>
struct ArrayKeeper {
    void operator()(Array<T>* array) const { delete array; }
};

template <class Core, class T>
SharedArray<const Core> share_array(const Array<T>& array) {
    SharedArray<const Core> shared;
    shared.data = reinterpret_cast<const Core*>(array.data());
    shared.size = array.shape(0);
    shared.owner = std::shared_ptr<Array<T>>(new Array<T>(array), ArrayKeeper<T>{});
    return shared;
}

// The array last assigned, or an empty handle (None in Python).
template <class T, class Core>
Array<T> shared_array_object(const SharedArray<const Core>& shared) {
    if (!std::get_deleter<ArrayKeeper<T>>(shared.owner)) return {};
    return *static_cast<Array<T>*>(shared.owner.get());
}

// Holds a reference to a registered model's Python object for as long as the
// combiner holds the model; the garbage collector reaches it through here.
struct ModelKeeper {
    PyObject* object;
    void operator()(BSL_SM*) const { Py_DECREF(object); }
};

// A handle on a model that lives inside a Python object (nullptr stays null).
ModelRef hold_model(BSL_SM* model);

}  // namespace opix::bindings
