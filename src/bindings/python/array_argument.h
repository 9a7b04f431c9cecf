#pragma once
// FloatArrayArgument: an argument that NumPy converts into a row-major float32 array, as the
// binding library converts one for `pybind11::array_t<float, c_style | forcecast>` (the signature
// shows that type), but with the conversion, which may call the object's Python `__array__` or
// sequence methods, made as parked_conversions.h says.
//
// `set_up_numpy_api()`: looks NumPy's C API up for the binding library, which otherwise does it at
// its first conversion of an array, letting the GIL go and taking it back meanwhile; a daemon
// thread that does so while the interpreter finalizes cannot. Called at import, so NumPy is
// imported with the module.

#include <pybind11/numpy.h>

#include "bindings/python/gil.h"

namespace velquor::nn::bindings::python {

using RowMajorFloatArray =
    pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;

struct FloatArrayArgument {
  RowMajorFloatArray array;
};

// Where NumPy cannot be imported, the module imports all the same, and each conversion that needs
// NumPy fails as it would have without this.
inline void set_up_numpy_api() {
  try {
    pybind11::detail::npy_api::get();
  } catch (const pybind11::error_already_set&) {
  }
}

}  // namespace velquor::nn::bindings::python

namespace pybind11::detail {

template <>
struct type_caster<velquor::nn::bindings::python::FloatArrayArgument> {
  using Array = velquor::nn::bindings::python::RowMajorFloatArray;
  PYBIND11_TYPE_CASTER(velquor::nn::bindings::python::FloatArrayArgument, make_caster<Array>::name);

  bool load(handle src, bool convert) {
    if (!convert && !Array::check_(src)) return false;
    const npy_api& api = npy_api::get();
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

}  // namespace pybind11::detail
