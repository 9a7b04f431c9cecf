#pragma once
// FloatArrayArgument: an argument that NumPy converts into a row-major float32 array, as the
// binding library converts one for `pybind11::array_t<float, c_style | forcecast>` (the signature
// shows that type), but with the conversion, which may call the object's Python `__array__` or
// sequence methods, made as parked_conversions.h says.
//
// `ImplicitFloatArray`: what converts implicitly into a Tensor argument, a float32 array as
// `pybind11::array_t<float>` checks it.
//
// `set_up_numpy_api()`: looks NumPy's C API up for the binding library, which otherwise does it at
// its first conversion of an array, letting the GIL go and taking it back meanwhile; a daemon
// thread that does so while the interpreter finalizes cannot. Called at import, so NumPy is
// imported with the module.
//
// NOTE [ NumPy in a later interpreter ]
// The binding library looks NumPy's C API up once per process and keeps the table. NumPy loads
// into one interpreter of a process only: an interpreter started after the one it was looked up in
// (NOTE [ Interpreters of one process ] in interpreter_runs.h) cannot load it, and the table kept
// points into the finalized one. So every use of the API goes through `numpy_api()`, which raises
// ImportError there, as where NumPy is absent; `is_numpy_array` answers false there.

#include <pybind11/numpy.h>

#include "bindings/python/gil.h"
#include "bindings/python/interpreter_runs.h"

namespace velquor::nn::bindings::python {

using RowMajorFloatArray =
    pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;

struct FloatArrayArgument {
  // Null until converted: an empty array, the library's default, needs NumPy's API.
  RowMajorFloatArray array = pybind11::reinterpret_steal<RowMajorFloatArray>(pybind11::handle());
};

// Only tells whether an argument converts; the Tensor constructor converts it then.
struct ImplicitFloatArray {};

// The run under which the binding library looked NumPy's API up, if it did. Guarded by the GIL.
inline InterpreterRun numpy_looked_up_under;

// The binding library's NumPy API, with the GIL held. Throws pybind11::error_already_set where
// NumPy cannot be imported, and pybind11::import_error where it was looked up under an earlier
// interpreter (NOTE [ NumPy in a later interpreter ]).
inline const pybind11::detail::npy_api& numpy_api() {
  if (numpy_looked_up_under.has_ended()) {
    throw pybind11::import_error(
        "NumPy's array API cannot be had in this interpreter: this process looked it up in an "
        "earlier interpreter, which has finalized, and NumPy loads into one interpreter only");
  }
  const pybind11::detail::npy_api& api = pybind11::detail::npy_api::get();
  numpy_looked_up_under = InterpreterRun::current();
  return api;
}

// Whether `object` is a NumPy array, with the GIL held; false wherever the API cannot be had,
// where no array can exist either.
inline bool is_numpy_array(pybind11::handle object) {
  try {
    numpy_api();
  } catch (const pybind11::error_already_set&) {
    return false;
  } catch (const pybind11::import_error&) {
    return false;
  }
  return pybind11::isinstance<pybind11::array>(object);
}

// Where NumPy cannot be imported, the module imports all the same, and each conversion that needs
// NumPy fails as it would have without this.
inline void set_up_numpy_api() {
  try {
    numpy_api();
  } catch (const pybind11::error_already_set&) {
  } catch (const pybind11::import_error&) {
  }
}

}  // namespace velquor::nn::bindings::python

namespace pybind11::detail {

template <>
struct type_caster<velquor::nn::bindings::python::FloatArrayArgument> {
  using Array = velquor::nn::bindings::python::RowMajorFloatArray;
  PYBIND11_TYPE_CASTER(velquor::nn::bindings::python::FloatArrayArgument, make_caster<Array>::name);

  bool load(handle src, bool convert) {
    const npy_api& api = velquor::nn::bindings::python::numpy_api();
    if (!convert && !Array::check_(src)) return false;
    PyObject* const float32 = dtype::of<float>().release().ptr();  // the conversion steals it
    constexpr int flags = npy_api::NPY_ARRAY_ENSUREARRAY_ | array::c_style | array::forcecast;
    PyObject* const array = velquor::nn::bindings::python::park_if_ended(
        [&] { return api.PyArray_FromAny_(src.ptr(), float32, 0, 0, flags, nullptr); });
    if (array == nullptr) {
      PyErr_Clear();  // did not convert, as for the library's own conversion
      return false;
    }
    value.array = reinterpret_steal<Array>(array);
    return true;
  }
};

template <>
struct type_caster<velquor::nn::bindings::python::ImplicitFloatArray> {
  using Array = array_t<float>;
  PYBIND11_TYPE_CASTER(velquor::nn::bindings::python::ImplicitFloatArray, make_caster<Array>::name);

  bool load(handle src, bool /*convert*/) {
    velquor::nn::bindings::python::numpy_api();
    return Array::check_(src);
  }
};

}  // namespace pybind11::detail
