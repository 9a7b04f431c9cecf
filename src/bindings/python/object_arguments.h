#pragma once
// Arguments that must name an object. Native code that keeps or uses a tensor needs one, so a
// None that the argument loaders turned into a null pointer is refused with TypeError here,
// before any native call.

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "autograd/tensor.h"

namespace velquor::nn::bindings::python {

// Throws pybind11::type_error naming `what` (the member and argument) when `object` is null.
template <class T>
T& required(T* object, const char* what) {
  if (object == nullptr) throw pybind11::type_error(std::string(what) + " must not be None");
  return *object;
}

// The same for every element of a list of tensors.
inline void require_every_tensor(const std::vector<autograd::Tensor*>& tensors, const char* what) {
  for (autograd::Tensor* const tensor : tensors) {
    if (tensor == nullptr) {
      throw pybind11::type_error(std::string(what) + " must hold Tensors, not None");
    }
  }
}

}  // namespace velquor::nn::bindings::python
