/*
 * Forward and backward passes of the one-input operations. Each forward sizes out first: to x's
 * shape for the element-wise functions, to {1} for the reductions. It then fills out through Eigen
 * array maps. Each backward adds into x's gradient, once input_takes_gradient or a requires_grad
 * test shows x takes one. Reductions read their single output gradient through reduced_gradient.
 * FlattenOp reuses the pass-through backward of the scalar operations.
 */
#include "autograd/ops/unary.h"

#include "autograd/ops/exp_log.h"
#include "autograd/ops/op_support.h"
#include "autograd/ops/scalar.h"

namespace velquor::nn::autograd::ops {
namespace {

// Output rule for the element-wise functions: x's shape.
ArrayMap elementwise_output(UnaryOp& op) {
  op.out->resize(op.x->shape);
  return array_of(op.out->data);
}

// A reduction's backward adds one value, read from the single output gradient, everywhere.
float reduced_gradient(const UnaryOp& op, const char* name) {
  // A mis-sized output gradient is refused rather than having its first value read.
  require_backward(op.out->grad.size() == 1, name);
  return op.out->grad.data()[0];
}

}  // namespace

void SumOp::forward() {
  const float total = const_array_of(x->data).sum();
  resize_output(*out, {1});
  out->data.data()[0] = total;
}

void SumOp::backward() {
  if (!x->requires_grad) return;
  const float g = reduced_gradient(*this, "SumOp");
  for_each_segment([g](auto xg) { xg += g; }, array_of(x->grad));
}

void MeanOp::forward() {
  const float mean = const_array_of(x->data).sum() / static_cast<float>(x->data.size());
  resize_output(*out, {1});
  out->data.data()[0] = mean;
}

void MeanOp::backward() {
  if (!x->requires_grad) return;
  // Each element receives g / n. Example: n = 4 and g = 1 add 0.25 to every gradient entry.
  const float share = reduced_gradient(*this, "MeanOp") / static_cast<float>(x->data.size());
  for_each_segment([share](auto xg) { xg += share; }, array_of(x->grad));
}

void ExpOp::forward() {
  float* const result = elementwise_output(*this).data();
  exp_values(x->data.data(), result, x->data.size());
}

void ExpOp::backward() {
  if (!input_takes_gradient("ExpOp", *x, *out)) return;
  // Backward reads the stored output, so out->data must still hold one value per element of x.
  require_backward(out->data.size() == x->data.size(), "ExpOp");
  for_each_segment([](auto xg, auto y, auto g) { xg += y * g; }, array_of(x->grad),
                   const_array_of(out->data), const_array_of(out->grad));
}

void LogOp::forward() {
  float* const result = elementwise_output(*this).data();
  log_values(x->data.data(), result, x->data.size());
}

void LogOp::backward() {
  if (!input_takes_gradient("LogOp", *x, *out)) return;
  // d(log x)/dx = 1 / x, written as one division g / x per element.
  for_each_segment([](auto xg, auto g, auto values) { xg += g / values; }, array_of(x->grad),
                   const_array_of(out->grad), const_array_of(x->data));
}

// The rectifiers are written as Eigen selects: every operand is read unconditionally, so the
// loops compile to vector blends instead of branches.

void ReLUOp::forward() {
  const ConstArrayMap in = const_array_of(x->data);
  for_each_segment([](auto result, auto values) { result = (values < 0.0f).select(0.0f, values); },
                   elementwise_output(*this), in);
}

void ReLUOp::backward() {
  if (!input_takes_gradient("ReLUOp", *x, *out)) return;
  // Zero, -0.0 and NaN inputs all fail x > 0 and so select 0 for the gradient.
  for_each_segment([](auto xg, auto values, auto g) { xg += (values > 0.0f).select(g, 0.0f); },
                   array_of(x->grad), const_array_of(x->data), const_array_of(out->grad));
}

void LeakyReLUOp::forward() {
  const ConstArrayMap in = const_array_of(x->data);
  const float slope = alpha;
  const auto rectify = [slope](auto result, auto values) {
    // Example: x = -2 with alpha = 0.01 gives -0.02. NaN fails x > 0 and becomes slope * NaN,
    // which is still NaN.
    result = (values > 0.0f).select(values, slope * values);
  };
  for_each_segment(rectify, elementwise_output(*this), in);
}

void LeakyReLUOp::backward() {
  if (!input_takes_gradient("LeakyReLUOp", *x, *out)) return;
  const float slope = alpha;
  for_each_segment([slope](auto xg, auto values, auto g) { xg += (values > 0.0f).select(g, slope * g); },
                   array_of(x->grad), const_array_of(x->data), const_array_of(out->grad));
}

std::int64_t flattened_columns(const Shape& shape) noexcept {
  const std::int64_t rows = shape[0];
  // Example: [4, 3, 5] gives 60 / 4 = 15. [0, 3, 5] cannot divide by its 0 rows, so it multiplies
  // the later dimensions, 3 x 5 = 15.
  return rows != 0 ? numel(shape) / rows : numel(shape.data() + 1, shape.data() + shape.size());
}

void FlattenOp::forward() {
  // A 0-D input has no first dimension to keep, so the output is left untouched.
  if (x->shape.empty()) return;
  resize_output(*out, {x->shape[0], flattened_columns(x->shape)});
  // Flattening keeps the row-major order of the values, so one flat copy is enough.
  copy_floats(x->data.data(), x->data.size(), out->data.data());
}

void FlattenOp::backward() { pass_gradient_through("FlattenOp", *x, *out); }

}  // namespace velquor::nn::autograd::ops
