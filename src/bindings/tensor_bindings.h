#pragma once
// The members of the Python class `Tensor`, registered in groups so that `bind_autograd` keeps
// the class's member order: construction and NumPy interoperation, then the arithmetic, then
// `backward`, then the element-wise functions and transposes.

#include <pybind11/pybind11.h>

#include "autograd/tensor.h"

namespace velquor::nn::bindings {

using TensorClass = pybind11::class_<autograd::Tensor>;

// __init__, the buffer protocol, shape, data, grad, requires_grad, __repr__.
void define_tensor_interop(TensorClass& tensor_class);
// The binary operators with a tensor, sum and mean, the operators with a number, the in-place
// operators.
void define_tensor_arithmetic(TensorClass& tensor_class);
// exp, log, T, transpose, relu.
void define_tensor_functions(TensorClass& tensor_class);
// Float32 NumPy arrays are accepted wherever a Tensor is expected, converted for the call.
void define_tensor_conversions();

}  // namespace velquor::nn::bindings
