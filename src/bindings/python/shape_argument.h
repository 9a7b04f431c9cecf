#pragma once
// ShapeArgument: a shape as Python passes it, a sequence of ints. Objects that are not sequences
// (a set, a dict view, a generator, an iterator) and str, bytes and bytearray do not convert, so
// the call fails with the usual TypeError for incompatible arguments. The signature shows the
// same type as a plain list of dimensions would.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>

#include "autograd/tensor.h"

namespace velquor::nn::bindings::python {

struct ShapeArgument {
  autograd::Shape dimensions;
};

}  // namespace velquor::nn::bindings::python

namespace pybind11::detail {

template <>
struct type_caster<velquor::nn::bindings::python::ShapeArgument> {
  using Shape = velquor::nn::autograd::Shape;
  PYBIND11_TYPE_CASTER(velquor::nn::bindings::python::ShapeArgument, make_caster<Shape>::name);

  bool load(handle src, bool convert) {
    PyObject* const object = src.ptr();
    if (object == nullptr || !PySequence_Check(object) || PyUnicode_Check(object) ||
        PyBytes_Check(object) || PyByteArray_Check(object)) {
      return false;
    }
    make_caster<Shape> dimensions;
    if (!dimensions.load(src, convert)) return false;
    value.dimensions = cast_op<Shape&&>(std::move(dimensions));
    return true;
  }
};

}  // namespace pybind11::detail
