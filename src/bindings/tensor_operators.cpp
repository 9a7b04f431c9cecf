// The Tensor operators. Each decides, per call, between two paths:
// - recording, when the current tape records and an operand requires gradients: the output comes
//   from the tape's pool, the operation is placed on the tape and run, the operands' Python
//   objects are held by the tape, and Python gets the pool tensor (python_owners.h);
// - direct, otherwise: the same kernel computes a new tensor that Python owns; no tape changes.
// Shapes an operation cannot take are refused before anything is placed, with the operation's
// own message, so a failed call never leaves a broken operation on the tape.
// The in-place operators never record; they change `self`'s data only.

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <stdexcept>
#include <utility>

#include "autograd/current_tape.h"
#include "autograd/ops/elementwise.h"
#include "autograd/ops/matrix.h"
#include "autograd/ops/op_support.h"
#include "autograd/ops/scalar.h"
#include "autograd/ops/unary.h"
#include "bindings/python/parked_conversions.h"
#include "bindings/python/python_owners.h"
#include "bindings/tensor_bindings.h"

namespace py = pybind11;

namespace velquor::nn::bindings {
namespace {

using autograd::Op;
using autograd::Shape;
using autograd::Tape;
using autograd::Tensor;
using namespace autograd::ops;

using ValuesKernel = void (*)(const float*, const float*, float*, std::int64_t);

py::object owned(Tensor&& result) { return py::cast(std::move(result)); }

// The recording path: `place(out)` puts the operation on `tape` and returns it.
template <class Place>
py::object record(Tape& tape, const Shape& out_shape, std::initializer_list<const Tensor*> operands,
                  Place place) {
  for (const Tensor* const operand : operands) python::hold_operand(tape, *operand);
  Tensor* const out = tape.alloc_output(out_shape, true, operands);
  Op* const op = place(out);
  op->forward();
  return python::pool_tensor_reference(out, tape);
}

// Operands of the unrecorded and in-place paths need not share a shape, only enough elements.
void require_elements(const Tensor& other, const Tensor& self, const char* message) {
  if (other.data.size() < self.data.size()) throw std::invalid_argument(message);
}

template <class BinaryOpT>
py::object binary(Tensor& a, Tensor& b, ValuesKernel kernel) {
  Tape& tape = *Tape::current();
  if (tape.record_ops() && (a.requires_grad || b.requires_grad)) {
    require_same_shape(a, b, BinaryOpT::kShapeMismatch);
    return record(tape, a.shape, {&a, &b},
                  [&](Tensor* out) { return tape.make_op<BinaryOpT>(&a, &b, out); });
  }
  require_elements(b, a, BinaryOpT::kShapeMismatch);
  Tensor result(a.shape);
  kernel(a.data.data(), b.data.data(), result.data.data(), a.data.size());
  return owned(std::move(result));
}

// One-input operations (ExtraArgs: the scalar of the number operations) whose output has
// `out_shape`. The direct path runs the same operation on a local output.
template <class OpT, class... ExtraArgs>
py::object unary(Tensor& x, const Shape& out_shape, ExtraArgs... extra) {
  Tape& tape = *Tape::current();
  if (tape.record_ops() && x.requires_grad) {
    return record(tape, out_shape, {&x},
                  [&](Tensor* out) { return tape.make_op<OpT>(&x, extra..., out); });
  }
  Tensor result(Shape{});
  OpT(&x, extra..., &result).forward();
  return owned(std::move(result));
}

void require_matrix(const Tensor& x, const char* message) {
  if (x.shape.size() != 2) throw std::runtime_error(message);
}

py::object tensor_add(Tensor& a, Tensor& b) { return binary<AddOp>(a, b, add_values); }
py::object tensor_sub(Tensor& a, Tensor& b) { return binary<SubOp>(a, b, sub_values); }
py::object tensor_mul(Tensor& a, Tensor& b) { return binary<MulOp>(a, b, mul_values); }
py::object tensor_div(Tensor& a, Tensor& b) { return binary<DivOp>(a, b, div_values); }

py::object tensor_matmul(Tensor& a, Tensor& b) {
  check_matmul_operands(a, b);
  Tape& tape = *Tape::current();
  if (tape.record_ops() && (a.requires_grad || b.requires_grad)) {
    return record(tape, {a.shape[0], b.shape[1]}, {&a, &b},
                  [&](Tensor* out) { return tape.make_op<MatMulOp>(&a, &b, out); });
  }
  Tensor result(Shape{});
  MatMulOp(&a, &b, &result).forward();
  return owned(std::move(result));
}

py::object tensor_sum(Tensor& x) { return unary<SumOp>(x, {1}); }
py::object tensor_mean(Tensor& x) { return unary<MeanOp>(x, {1}); }
py::object tensor_exp(Tensor& x) { return unary<ExpOp>(x, x.shape); }
py::object tensor_log(Tensor& x) { return unary<LogOp>(x, x.shape); }
py::object tensor_relu(Tensor& x) { return unary<ReLUOp>(x, x.shape); }

py::object tensor_T(Tensor& x) {
  require_matrix(x, "T (transpose) currently only supports 2D tensors.");
  return unary<TransposeOp>(x, {x.shape[1], x.shape[0]});
}

py::object tensor_transpose(Tensor& x) {
  require_matrix(x, "transpose() currently only supports 2D tensors.");
  return unary<TransposeOp>(x, {x.shape[1], x.shape[0]});
}

// A tensor and a number: `ScalarOp` of the tensor's elements with `val`.
template <class ScalarOp>
py::object scalar_operation(Tensor& x, python::Parked<float> val) {
  return unary<ScalarOp>(x, x.shape, val.value);
}

template <ValuesKernel kernel>
Tensor& in_place(Tensor& self, const Tensor& other, const char* message) {
  require_elements(other, self, message);
  kernel(self.data.data(), other.data.data(), self.data.data(), self.data.size());
  return self;
}

Tensor& tensor_iadd(Tensor& self, const Tensor& other) {
  return in_place<add_values>(self, other, AddOp::kShapeMismatch);
}
Tensor& tensor_isub(Tensor& self, const Tensor& other) {
  return in_place<sub_values>(self, other, SubOp::kShapeMismatch);
}
Tensor& tensor_imul(Tensor& self, const Tensor& other) {
  return in_place<mul_values>(self, other, MulOp::kShapeMismatch);
}
Tensor& tensor_iadd_scalar(Tensor& self, python::Parked<float> parked) {
  const float val = parked.value;
  for_each_segment([val](auto values) { values += val; }, array_of(self.data));
  return self;
}
Tensor& tensor_isub_scalar(Tensor& self, python::Parked<float> parked) {
  const float val = parked.value;
  for_each_segment([val](auto values) { values -= val; }, array_of(self.data));
  return self;
}
Tensor& tensor_imul_scalar(Tensor& self, python::Parked<float> parked) {
  const float val = parked.value;
  for_each_segment([val](auto values) { values *= val; }, array_of(self.data));
  return self;
}

}  // namespace

void define_tensor_arithmetic(TensorClass& tensor_class) {
  const auto other = py::arg("other");
  const auto val = py::arg("val");
  const auto self_reference = py::return_value_policy::reference;
  tensor_class.def("__add__", &tensor_add, other, "Element-wise addition of two tensors.")
      .def("__sub__", &tensor_sub, other, "Element-wise subtraction of two tensors.")
      .def("__mul__", &tensor_mul, other, "Element-wise multiplication of two tensors.")
      .def("__truediv__", &tensor_div, other, "Element-wise division of two tensors.")
      .def("__matmul__", &tensor_matmul, other, "Matrix multiplication of two 2D tensors.")
      .def("sum", &tensor_sum, "Sum of all elements.")
      .def("mean", &tensor_mean, "Mean of all elements.")
      .def("__add__", &scalar_operation<AddScalarOp>, val)
      .def("__radd__", &scalar_operation<AddScalarOp>, val)
      .def("__sub__", &scalar_operation<SubScalarOp>, val)
      .def("__rsub__", &scalar_operation<RSubScalarOp>, val)
      .def("__mul__", &scalar_operation<MulScalarOp>, val)
      .def("__rmul__", &scalar_operation<MulScalarOp>, val)
      .def("__truediv__", &scalar_operation<DivScalarOp>, val)
      .def("__rtruediv__", &scalar_operation<RDivScalarOp>, val)
      .def("__iadd__", &tensor_iadd, other, "In-place addition (detached from autograd).",
           self_reference)
      .def("__iadd__", &tensor_iadd_scalar, val, self_reference)
      .def("__isub__", &tensor_isub, other, "In-place subtraction (detached from autograd).",
           self_reference)
      .def("__isub__", &tensor_isub_scalar, val, self_reference)
      .def("__imul__", &tensor_imul, other, "In-place multiplication (detached from autograd).",
           self_reference)
      .def("__imul__", &tensor_imul_scalar, val, self_reference);
}

void define_tensor_functions(TensorClass& tensor_class) {
  tensor_class.def("exp", &tensor_exp, "Element-wise exponential.")
      .def("log", &tensor_log, "Element-wise natural logarithm.")
      .def_property_readonly("T", &tensor_T,
                             "Returns a view of the 2D tensor with its dimensions reversed.")
      .def("transpose", &tensor_transpose, "Transposes a 2D tensor.")
      .def("relu", &tensor_relu, "Element-wise rectified linear activation.");
}

}  // namespace velquor::nn::bindings
