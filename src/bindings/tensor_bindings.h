#pragma once
// The members of the Python class `Tensor`, registered in groups so that `bind_autograd` keeps
// the class's member order: construction and NumPy interoperation, then the arithmetic, then
// `backward`, then the element-wise functions and transposes.

#include <pybind11/pybind11.h>

#include "autograd/tensor.h"

namespace velquor::nn::bindings {

using TensorClass = pybind11::class_<autograd::Tensor>;

// The class's buffer slots, given to its type before it is made ready (collectable.h), so that
// subclasses and `__buffer__` export the same buffer. An exported buffer keeps the storage it
// describes alive.
void install_tensor_buffer(PyHeapTypeObject* heap_type);
// __init__, shape, data, grad, requires_grad, __repr__.
void define_tensor_interop(TensorClass& tensor_class);
// The binary operators with a tensor, sum and mean, the operators with a number, the in-place
// operators.
void define_tensor_arithmetic(TensorClass& tensor_class);
// exp, log, T, transpose, relu.
void define_tensor_functions(TensorClass& tensor_class);
// Float32 NumPy arrays are accepted wherever a Tensor is expected, converted for the call.
void define_tensor_conversions();

}  // namespace velquor::nn::bindings
