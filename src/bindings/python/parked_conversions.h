#pragma once
// Argument conversions that may run Python code of the argument, made so that a thread the
// finalizing interpreter ends in there is parked before any frame of the call unwinds (NOTE
// [ Taking the GIL back ] in gil.h): each call that may run Python code is one parked step that
// holds nothing with a destructor meanwhile. The signature texts are those of the plain types.
//
// - `Parked<T>`: a bool, integer or float argument, converted as the binding library converts a
//   T (which may call the argument's `__bool__`, `__index__`, `__int__` or `__float__`).
// - `parked_init<Class, Arguments...>()`: a constructor of a class with a shared holder whose
//   arguments convert as `Parked<Arguments>...`.
// - `load_sequence_items`: the items of a sequence argument (whose `__len__`, `__iter__` or
//   `__getitem__` may be Python code), read as the binding library's own list conversion reads
//   them: `len()` first, then iteration (through `__getitem__` from index 0 until IndexError for
//   a class without `__iter__`), so what the sequence raises reaches the caller unchanged (a 0-d
//   array's "len() of unsized object" among it). Objects that are not sequences (a set, a dict
//   view, a generator, an iterator) and str, bytes and bytearray do not convert: the call fails
//   with the usual TypeError for incompatible arguments, and a set's arbitrary order never
//   reaches a caller that goes by position.

#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "bindings/python/gil.h"

namespace velquor::nn::bindings::python {

template <class T>
struct Parked {
  T value;
};

template <class Class, class... Arguments>
auto parked_init() {
  return pybind11::init([](Parked<Arguments>... arguments) {
    return std::make_shared<Class>(arguments.value...);
  });
}

// Whether `object` is read as a sequence of items (see above). Runs no Python code.
inline bool is_item_sequence(PyObject* object) {
  return PySequence_Check(object) && !PyUnicode_Check(object) && !PyBytes_Check(object) &&
         !PyByteArray_Check(object);
}

// Gives each item of `sequence` to `load_item` (which takes a handle and returns whether the item
// converted) until one does not convert; returns whether all did. False for an object that is not
// a sequence (see above); a Python error that the sequence raises propagates.
template <class LoadItem>
bool load_sequence_items(pybind11::handle sequence, LoadItem&& load_item) {
  PyObject* const object = sequence.ptr();
  if (object == nullptr || !is_item_sequence(object)) return false;
  // The length is read for its error only (a 0-d array has none); the items are those that
  // iteration gives.
  if (park_if_ended([object] { return PySequence_Size(object); }) < 0) {
    throw pybind11::error_already_set();
  }
  // An item's conversion may run Python code that changes a list argument: its iterator reads
  // the list's current length at each step.
  const ParkingObject iterator =
      python_result(park_if_ended([object] { return PyObject_GetIter(object); }));
  for (;;) {
    PyObject* const next = park_if_ended([&iterator] { return PyIter_Next(iterator.ptr()); });
    if (next == nullptr) {
      if (PyErr_Occurred() != nullptr) throw pybind11::error_already_set();
      return true;
    }
    const ParkingObject item(pybind11::reinterpret_steal<pybind11::object>(next));
    if (!park_if_ended([&] { return load_item(pybind11::handle(item)); })) return false;
  }
}

}  // namespace velquor::nn::bindings::python

namespace pybind11::detail {

template <class T>
struct type_caster<velquor::nn::bindings::python::Parked<T>> {
  PYBIND11_TYPE_CASTER(velquor::nn::bindings::python::Parked<T>, make_caster<T>::name);

  bool load(handle src, bool convert) {
    make_caster<T> converted;
    if (!velquor::nn::bindings::python::park_if_ended(
            [&] { return converted.load(src, convert); })) {
      return false;
    }
    value.value = cast_op<T>(std::move(converted));
    return true;
  }
};

}  // namespace pybind11::detail
