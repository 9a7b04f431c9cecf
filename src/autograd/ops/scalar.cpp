/*
 * Forward and backward passes of the six tensor-and-number operations, each a short Eigen
 * expression applied by for_each_segment. run_forward first sizes the output to x's shape, then
 * writes every element. run_backward adds into x's gradient rather than assigning it, so gradients
 * from several uses of x add up. Add and subtract have derivative 1 and share
 * pass_gradient_through, which skips the per-element pass.
 */
#include "autograd/ops/scalar.h"

#include "autograd/ops/op_support.h"

namespace velquor::nn::autograd::ops {
namespace {

// Output rule with x's shape, then the element-wise pass(result, values) over the output and x.
template <class Pass>
void run_forward(ScalarOp& op, const Pass& pass) {
  op.out->resize(op.x->shape);
  for_each_segment(pass, array_of(op.out->data), const_array_of(op.x->data));
}

// The element-wise pass(xg, g) over x's gradient and the output's, when x takes one.
template <class Pass>
void run_backward(ScalarOp& op, const char* name, const Pass& pass) {
  // input_takes_gradient decides whether x takes a gradient at all; when it does not, the pass is
  // skipped.
  if (input_takes_gradient(name, *op.x, *op.out)) {
    for_each_segment(pass, array_of(op.x->grad), const_array_of(op.out->grad));
  }
}

}  // namespace

void pass_gradient_through(const char* op_name, Tensor& x, const Tensor& out) {
  // When x takes no gradient, nothing is checked or touched.
  if (!x.requires_grad) return;
  require_backward(x.grad.size() == out.grad.size(), op_name);
  add_into(array_of(x.grad), const_array_of(out.grad));
}

void AddScalarOp::forward() {
  run_forward(*this, [s = scalar](auto result, auto in) { result = s + in; });
}
void AddScalarOp::backward() { pass_gradient_through("AddScalarOp", *x, *out); }

void SubScalarOp::forward() {
  run_forward(*this, [s = scalar](auto result, auto in) { result = in - s; });
}
void SubScalarOp::backward() { pass_gradient_through("SubScalarOp", *x, *out); }

void RSubScalarOp::forward() {
  run_forward(*this, [s = scalar](auto result, auto in) { result = s - in; });
}
void RSubScalarOp::backward() {
  // d(s - x)/dx is -1, so the output gradient is subtracted rather than added.
  run_backward(*this, "RSubScalarOp", [](auto xg, auto g) { xg -= g; });
}

void MulScalarOp::forward() {
  run_forward(*this, [s = scalar](auto result, auto in) { result = s * in; });
}
void MulScalarOp::backward() {
  run_backward(*this, "MulScalarOp", [s = scalar](auto xg, auto g) { xg += s * g; });
}

void DivScalarOp::forward() {
  run_forward(*this, [s = scalar](auto result, auto in) { result = in / s; });
}
void DivScalarOp::backward() {
  // d(x / s)/dx is 1 / s, applied as g / s so each term is one rounded quotient.
  run_backward(*this, "DivScalarOp", [s = scalar](auto xg, auto g) { xg += g / s; });
}

void RDivScalarOp::forward() {
  run_forward(*this, [s = scalar](auto result, auto in) { result = s / in; });
}
void RDivScalarOp::backward() {
  // This backward has its own loop because it also reads x's values, not only the two gradients.
  if (!input_takes_gradient("RDivScalarOp", *x, *out)) return;
  // d(s / x)/dx is -s / x^2. Example: s = 2, x = 4, g = 1 subtracts 2 / 16 = 0.125. x->data must
  // still hold the forward input.
  for_each_segment([s = scalar](auto xg, auto g, auto in) { xg -= (s * g) / (in * in); }, array_of(x->grad),
                   const_array_of(out->grad), const_array_of(x->data));
}

}  // namespace velquor::nn::autograd::ops
