#pragma once
// ShapeArgument: a shape as Python passes it, a sequence of ints, converted as
// parked_conversions.h says for sequences. The signature shows the same type as a plain list of
// dimensions would.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <utility>

#include "autograd/tensor.h"
#include "bindings/python/parked_conversions.h"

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
    value.dimensions.clear();
    return velquor::nn::bindings::python::load_sequence_items(src, [&](handle item) {
      make_caster<Shape::value_type> dimension;
      if (!dimension.load(item, convert)) return false;
      value.dimensions.push_back(cast_op<Shape::value_type>(std::move(dimension)));
      return true;
    });
  }
};

}  // namespace pybind11::detail
