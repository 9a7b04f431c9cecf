#include "autograd/ops/scalar.h"

#include "autograd/ops/op_support.h"

namespace velquor::nn::autograd::ops {
namespace {

// Output rule with x's shape; returns views of the input and of the output to fill.
struct ScalarViews {
  ConstArrayMap x;
  ArrayMap out;
};

ScalarViews prepare_forward(ScalarOp& op) {
  op.out->resize(op.x->shape);
  return {const_array_of(op.x->data), array_of(op.out->data)};
}

}  // namespace

void pass_gradient_through(const char* op_name, Tensor& x, const Tensor& out) {
  if (!x.requires_grad) return;
  require_backward(x.grad.size() == out.grad.size(), op_name);
  array_of(x.grad) += const_array_of(out.grad);
}

void AddScalarOp::forward() {
  auto [in, result] = prepare_forward(*this);
  result = scalar + in;
}
void AddScalarOp::backward() { pass_gradient_through("AddScalarOp", *x, *out); }

void SubScalarOp::forward() {
  auto [in, result] = prepare_forward(*this);
  result = in - scalar;
}
void SubScalarOp::backward() { pass_gradient_through("SubScalarOp", *x, *out); }

void RSubScalarOp::forward() {
  auto [in, result] = prepare_forward(*this);
  result = scalar - in;
}
void RSubScalarOp::backward() {
  if (input_takes_gradient("RSubScalarOp", *x, *out)) {
    array_of(x->grad) -= const_array_of(out->grad);
  }
}

void MulScalarOp::forward() {
  auto [in, result] = prepare_forward(*this);
  result = scalar * in;
}
void MulScalarOp::backward() {
  if (input_takes_gradient("MulScalarOp", *x, *out)) {
    array_of(x->grad) += scalar * const_array_of(out->grad);
  }
}

void DivScalarOp::forward() {
  auto [in, result] = prepare_forward(*this);
  result = in / scalar;
}
void DivScalarOp::backward() {
  if (input_takes_gradient("DivScalarOp", *x, *out)) {
    array_of(x->grad) += const_array_of(out->grad) / scalar;
  }
}

void RDivScalarOp::forward() {
  auto [in, result] = prepare_forward(*this);
  result = scalar / in;
}
void RDivScalarOp::backward() {
  if (!input_takes_gradient("RDivScalarOp", *x, *out)) return;
  const ConstArrayMap in = const_array_of(x->data);
  array_of(x->grad) -= (scalar * const_array_of(out->grad)) / (in * in);
}

}  // namespace velquor::nn::autograd::ops
