/*
 * Implements the four binary operations' forward and backward over Eigen array maps. Each forward
 * checks the shapes, resizes the output to a's shape and runs one kernel. Each backward first
 * checks the gradient counts, then adds into the gradient of each operand that requires one, so
 * gradients accumulate across uses.
 */
#include "autograd/ops/elementwise.h"

#include "autograd/ops/op_support.h"

namespace velquor::nn::autograd::ops {
namespace {

using Kernel = void (*)(const float*, const float*, float*, std::int64_t);

// The forward shared by the four classes: check, output rule, one kernel over a's elements.
void run_binary_forward(BinaryOp& op, const char* mismatch, Kernel kernel) {
  // The shape check comes before the resize, so a mismatch leaves the output untouched.
  require_same_shape(*op.a, *op.b, mismatch);
  op.out->resize(op.a->shape);
  kernel(op.a->data.data(), op.b->data.data(), op.out->data.data(), op.a->data.size());
}

// The counts a binary backward relies on: both operands as long as the output's gradient.
void check_binary_backward(const BinaryOp& op, const char* name) {
  require_backward_counts(name, op.out->grad.size(), {op.a, op.b});
}

ConstArrayMap values(const Tensor* t) { return const_array_of(t->data); }
ArrayMap gradient(Tensor* t) { return array_of(t->grad); }

// The element-wise pass(out, a, b) over `count` floats of each.
template <class Pass>
void run_kernel(const float* a, const float* b, float* out, std::int64_t count, const Pass& pass) {
  for_each_segment(pass, ArrayMap(out, count), ConstArrayMap(a, count), ConstArrayMap(b, count));
}

}  // namespace

void add_values(const float* a, const float* b, float* out, std::int64_t count) {
  run_kernel(a, b, out, count, [](auto result, auto x, auto y) { result = x + y; });
}
void sub_values(const float* a, const float* b, float* out, std::int64_t count) {
  run_kernel(a, b, out, count, [](auto result, auto x, auto y) { result = x - y; });
}
void mul_values(const float* a, const float* b, float* out, std::int64_t count) {
  run_kernel(a, b, out, count, [](auto result, auto x, auto y) { result = x * y; });
}
void div_values(const float* a, const float* b, float* out, std::int64_t count) {
  run_kernel(a, b, out, count, [](auto result, auto x, auto y) { result = x / y; });
}

void AddOp::forward() { run_binary_forward(*this, kShapeMismatch, add_values); }
void SubOp::forward() { run_binary_forward(*this, kShapeMismatch, sub_values); }
void MulOp::forward() { run_binary_forward(*this, kShapeMismatch, mul_values); }
void DivOp::forward() { run_binary_forward(*this, kShapeMismatch, div_values); }

void AddOp::backward() {
  check_binary_backward(*this, "AddOp");
  const ConstArrayMap g = const_array_of(out->grad);
  if (a->requires_grad) add_into(gradient(a), g);
  if (b->requires_grad) add_into(gradient(b), g);
}

void SubOp::backward() {
  check_binary_backward(*this, "SubOp");
  const ConstArrayMap g = const_array_of(out->grad);
  if (a->requires_grad) add_into(gradient(a), g);
  // d(a - b)/db = -1, so b's gradient subtracts g.
  if (b->requires_grad) for_each_segment([](auto bg, auto gs) { bg -= gs; }, gradient(b), g);
}

void MulOp::backward() {
  check_binary_backward(*this, "MulOp");
  const ConstArrayMap g = const_array_of(out->grad);
  const auto add_product = [](auto sum, auto factor, auto gs) { sum += factor * gs; };
  // Each operand's gradient takes the other operand's value times g. For a = 3, b = 4, g = 1, a's
  // gradient grows by 4 and b's by 3.
  if (a->requires_grad) for_each_segment(add_product, gradient(a), values(b), g);
  if (b->requires_grad) for_each_segment(add_product, gradient(b), values(a), g);
}

void DivOp::backward() {
  check_binary_backward(*this, "DivOp");
  const ConstArrayMap g = const_array_of(out->grad);
  if (a->requires_grad) {
    // d(a / b)/da = 1 / b, so a's gradient adds g / b.
    for_each_segment([](auto ag, auto gs, auto bs) { ag += gs / bs; }, gradient(a), g, values(b));
  }
  if (b->requires_grad) {
    // d(a / b)/db = -a / b^2. For a = 6, b = 2, g = 1, a's gradient grows by 0.5 and b's falls by
    // 6 x 1 / 4 = 1.5.
    for_each_segment([](auto bg, auto gs, auto as, auto bs) { bg -= (as * gs) / (bs * bs); }, gradient(b), g,
                     values(a), values(b));
  }
}

}  // namespace velquor::nn::autograd::ops
