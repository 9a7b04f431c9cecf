#pragma once
// TensorListArgument: a list of tensors as Python passes it, a sequence whose items convert as a
// Tensor pointer argument does (a Tensor, a float32 array as a temporary tensor for the call,
// None as a null pointer), converted as parked_conversions.h says for sequences. The signature
// shows the same type as a plain list of tensors would.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "autograd/tensor.h"
#include "bindings/python/parked_conversions.h"

namespace velquor::nn::bindings::python {

struct TensorListArgument {
  std::vector<autograd::Tensor*> tensors;
};

}  // namespace velquor::nn::bindings::python

namespace pybind11::detail {

template <>
struct type_caster<velquor::nn::bindings::python::TensorListArgument> {
  using Tensors = std::vector<velquor::nn::autograd::Tensor*>;
  PYBIND11_TYPE_CASTER(velquor::nn::bindings::python::TensorListArgument,
                       make_caster<Tensors>::name);

  bool load(handle src, bool convert) {
    value.tensors.clear();
    return velquor::nn::bindings::python::load_sequence_items(src, [&](handle item) {
      make_caster<velquor::nn::autograd::Tensor*> tensor;
      if (!tensor.load(item, convert)) return false;
      value.tensors.push_back(cast_op<velquor::nn::autograd::Tensor*>(tensor));
      return true;
    });
  }
};

}  // namespace pybind11::detail
