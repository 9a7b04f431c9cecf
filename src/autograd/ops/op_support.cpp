/*
 * Implements the helpers the operation kernels share. They cover element-wise accumulation through
 * for_each_segment, a shape comparison that builds no Shape, and output and scratch resizing that
 * does nothing when sizes already match. The rest are checks that throw when operands no longer
 * fit their buffers. require_backward underlies every backward check here, and its message is the
 * op name followed by a fixed text.
 */
#include "autograd/ops/op_support.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace velquor::nn::autograd::ops {

void add_into(ArrayMap target, ConstArrayMap addend) {
  for_each_segment([](auto sum, auto term) { sum += term; }, target, addend);
}

bool has_shape(const Tensor& tensor, std::initializer_list<std::int64_t> dimensions) {
  // The four-iterator std::equal also compares lengths, so shape [2, 3] against {2, 3, 1} is
  // false.
  return std::equal(tensor.shape.begin(), tensor.shape.end(), dimensions.begin(), dimensions.end());
}

void resize_output(Tensor& out, std::initializer_list<std::int64_t> dimensions) {
  out.resize(dimensions.begin(), dimensions.end());
}

void size_buffer(FloatBuffer& buffer, std::int64_t count) {
  if (buffer.size() != count) buffer.reallocate(count);
}

void require_same_shape(const Tensor& a, const Tensor& b, const char* message) {
  if (a.shape != b.shape) throw std::invalid_argument(message);
}

void require_backward(bool condition, const char* op_name) {
  if (!condition) {
    throw std::runtime_error(std::string(op_name) +
                             " backward: operand shapes changed since its forward");
  }
}

void require_backward_counts(const char* op_name, std::int64_t count,
                             std::initializer_list<const Tensor*> inputs) {
  for (const Tensor* input : inputs) {
    require_backward(input->data.size() == count, op_name);
    require_backward(!input->requires_grad || input->grad.size() == count, op_name);
  }
}

bool input_takes_gradient(const char* op_name, const Tensor& x, const Tensor& out) {
  if (!x.requires_grad) return false;
  // The count is out's gradient size, so x's data and its gradient must each hold that many
  // elements.
  require_backward_counts(op_name, out.grad.size(), {&x});
  return true;
}

}  // namespace velquor::nn::autograd::ops
