#include "autograd/ops/unary.h"

#include <algorithm>

#include "autograd/ops/op_support.h"
#include "autograd/ops/scalar.h"
#include "autograd/threads/chunk_loop.h"

namespace velquor::nn::autograd::ops {
namespace {

// Output rule for the element-wise functions: x's shape.
ArrayMap elementwise_output(UnaryOp& op) {
  op.out->resize(op.x->shape);
  return array_of(op.out->data);
}

// A reduction's backward adds one value, read from the single output gradient, everywhere.
float reduced_gradient(const UnaryOp& op, const char* name) {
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
  array_of(x->grad) += reduced_gradient(*this, "SumOp");
}

void MeanOp::forward() {
  const float mean = const_array_of(x->data).sum() / static_cast<float>(x->data.size());
  resize_output(*out, {1});
  out->data.data()[0] = mean;
}

void MeanOp::backward() {
  if (!x->requires_grad) return;
  const float share = reduced_gradient(*this, "MeanOp") / static_cast<float>(x->data.size());
  array_of(x->grad) += share;
}

void ExpOp::forward() { elementwise_output(*this) = const_array_of(x->data).exp(); }

void ExpOp::backward() {
  if (!input_takes_gradient("ExpOp", *x, *out)) return;
  require_backward(out->data.size() == x->data.size(), "ExpOp");
  array_of(x->grad) += const_array_of(out->data) * const_array_of(out->grad);
}

void LogOp::forward() { elementwise_output(*this) = const_array_of(x->data).log(); }

void LogOp::backward() {
  if (input_takes_gradient("LogOp", *x, *out)) {
    array_of(x->grad) += const_array_of(out->grad) / const_array_of(x->data);
  }
}

// The rectifiers are written as Eigen selects: every operand is read unconditionally, so the
// loops compile to vector blends instead of branches.

void ReLUOp::forward() {
  const ConstArrayMap in = const_array_of(x->data);
  ArrayMap result = elementwise_output(*this);
  threads::for_each_chunk(in.size(), [&](std::int64_t first, std::int64_t count) {
    const auto values = in.segment(first, count);
    result.segment(first, count) = (values < 0.0f).select(0.0f, values);
  });
}

void ReLUOp::backward() {
  if (!input_takes_gradient("ReLUOp", *x, *out)) return;
  const ConstArrayMap in = const_array_of(x->data), g = const_array_of(out->grad);
  ArrayMap xg = array_of(x->grad);
  threads::for_each_chunk(in.size(), [&](std::int64_t first, std::int64_t count) {
    xg.segment(first, count) += (in.segment(first, count) > 0.0f).select(g.segment(first, count), 0.0f);
  });
}

void LeakyReLUOp::forward() {
  const ConstArrayMap in = const_array_of(x->data);
  elementwise_output(*this) = (in > 0.0f).select(in, alpha * in);
}

void LeakyReLUOp::backward() {
  if (!input_takes_gradient("LeakyReLUOp", *x, *out)) return;
  const ConstArrayMap g = const_array_of(out->grad);
  array_of(x->grad) += (const_array_of(x->data) > 0.0f).select(g, alpha * g);
}

std::int64_t flattened_columns(const Shape& shape) noexcept {
  const std::int64_t rows = shape[0];
  return rows != 0 ? numel(shape) / rows : numel(shape.data() + 1, shape.data() + shape.size());
}

void FlattenOp::forward() {
  if (x->shape.empty()) return;
  resize_output(*out, {x->shape[0], flattened_columns(x->shape)});
  std::copy_n(x->data.data(), x->data.size(), out->data.data());
}

void FlattenOp::backward() { pass_gradient_through("FlattenOp", *x, *out); }

}  // namespace velquor::nn::autograd::ops
