#pragma once
// FloatArrayArgument: an argument that NumPy converts into a row-major float32 array, as the
// binding library converts one for `pybind11::array_t<float, c_style | forcecast>` (the signature
// shows that type), but with the conversion, which may call the object's Python `__array__` or
// sequence methods, made as parked_conversions.h says, and with what it raises passed on (NOTE
// [ Array-like arguments ]).
//
// `ImplicitFloatArray`: what converts implicitly into a Tensor argument, a float32 array as
// `pybind11::array_t<float>` checks it.
//
// `set_up_numpy_api()`: looks NumPy's C API up for the binding library, which otherwise does it at
// its first conversion of an array, letting the GIL go and taking it back meanwhile; a daemon
// thread that does so while the interpreter finalizes cannot. Called at import, so NumPy is
// imported with the module.
//
// NOTE [ Array-like arguments ]
// An argument that NumPy reads as numbers, or whose own code NumPy runs to find out how to read
// it, is array-like: a number, a sequence of items as parked_conversions.h tells one (str and
// bytes are text, not numbers), an object with the buffer protocol, one that offers an array
// through `__array__`, `__array_interface__` or `__array_struct__` (its class's or its own), and
// one whose attribute lookup is code of its own (a proxy). It is converted, and what the
// conversion raises reaches the caller unchanged, as from `np.asarray(data, dtype=np.float32)`:
// what the object's code raised (a KeyboardInterrupt, a MemoryError, a ValueError that names a bad
// item) or NumPy's own reason (a ragged list). Any other object (None, text, a set, a dict, a
// generator, a plain object) does not convert, and the call fails with the binding library's
// TypeError for incompatible arguments, as a sequence argument refuses what is not a sequence.
// Telling the two apart runs no Python code and needs no NumPy. The implicit conversion of a
// float32 array given for a Tensor argument converts it the same way, through the Tensor class;
// no code of the array's runs there, and the binding library clears what fails (a 0-d array,
// which a number overload may take then).
//
// NOTE [ NumPy in a later interpreter ]
// The binding library looks NumPy's C API up once per process and keeps the table. NumPy loads
// into one interpreter of a process only: an interpreter started after the one it was looked up in
// (NOTE [ Interpreters of one process ] in interpreter_runs.h) cannot load it, and the table kept
// points into the finalized one. So every use of the API goes through `numpy_api()`, which raises
// ImportError there, as it raises the import's error where NumPy cannot be imported. Where NumPy
// is not loaded in the running interpreter no value is an array: `is_numpy_array` then answers
// false without the API, so that a value that is not an array goes on to the next overload or to
// its own error, and only what needs an array (converting an array-like, a view) raises.

#include <pybind11/numpy.h>

#include "bindings/python/gil.h"
#include "bindings/python/interpreter_runs.h"
#include "bindings/python/parked_conversions.h"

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

// Whether NumPy is loaded in the running interpreter: its API was looked up under this run, or
// `sys.modules` holds it. With the GIL held; runs no Python code.
inline bool numpy_loaded() {
  if (numpy_looked_up_under.is_current()) return true;
  const auto name = pybind11::reinterpret_steal<pybind11::object>(PyUnicode_FromString("numpy"));
  if (!name) throw pybind11::error_already_set();
  PyObject* const numpy = PyDict_GetItemWithError(PyImport_GetModuleDict(), name.ptr());
  if (numpy == nullptr && PyErr_Occurred() != nullptr) throw pybind11::error_already_set();
  return numpy != nullptr && numpy != Py_None;  // None blocks the import
}

// Whether `object` is an array that the pybind11 array type `Array` accepts as it is, with the
// GIL held; false, without the API, where NumPy is not loaded.
template <class Array = pybind11::array>
bool is_numpy_array(pybind11::handle object) {
  if (!numpy_loaded()) return false;
  numpy_api();  // the table may be an earlier interpreter's
  return Array::check_(object);
}

// Whether the class of `object`, whose attribute lookup is the generic one, or else the object
// itself has attribute `name`. The class's descriptors are not run: once the class has none of
// that name, the lookup only reads the object's dictionary.
inline bool has_plain_attribute(PyObject* object, const char* name) {
  const auto key = pybind11::reinterpret_steal<pybind11::object>(PyUnicode_InternFromString(name));
  if (!key) throw pybind11::error_already_set();
  if (_PyType_Lookup(Py_TYPE(object), key.ptr()) != nullptr) return true;
  const auto value =
      pybind11::reinterpret_steal<pybind11::object>(PyObject_GetAttr(object, key.ptr()));
  if (value) return true;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw pybind11::error_already_set();
  PyErr_Clear();
  return false;
}

// See NOTE [ Array-like arguments ]. With the GIL held; runs no Python code.
inline bool is_array_like(PyObject* object) {
  if (PyUnicode_Check(object) || PyBytes_Check(object)) return false;
  if (PyObject_CheckBuffer(object) || PyNumber_Check(object) || is_item_sequence(object)) {
    return true;
  }
  if (Py_TYPE(object)->tp_getattro != PyObject_GenericGetAttr) return true;
  for (const char* const name : {"__array__", "__array_interface__", "__array_struct__"}) {
    if (has_plain_attribute(object, name)) return true;
  }
  return false;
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
    namespace python = velquor::nn::bindings::python;
    if (!convert && !python::is_numpy_array<Array>(src)) return false;
    if (!python::is_array_like(src.ptr())) return false;
    const npy_api& api = python::numpy_api();
    PyObject* const float32 = dtype::of<float>().release().ptr();  // the conversion steals it
    constexpr int flags = npy_api::NPY_ARRAY_ENSUREARRAY_ | array::c_style | array::forcecast;
    PyObject* const array = python::park_if_ended(
        [&] { return api.PyArray_FromAny_(src.ptr(), float32, 0, 0, flags, nullptr); });
    if (array == nullptr) throw error_already_set();  // see NOTE [ Array-like arguments ]
    value.array = reinterpret_steal<Array>(array);
    return true;
  }
};

template <>
struct type_caster<velquor::nn::bindings::python::ImplicitFloatArray> {
  using Array = array_t<float>;
  PYBIND11_TYPE_CASTER(velquor::nn::bindings::python::ImplicitFloatArray, make_caster<Array>::name);

  bool load(handle src, bool /*convert*/) {
    return velquor::nn::bindings::python::is_numpy_array<Array>(src);
  }
};

}  // namespace pybind11::detail
