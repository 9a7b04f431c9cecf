#pragma once
// Small helpers shared by the C++ tests.

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "autograd/float_buffer.h"
#include "autograd/op.h"
#include "autograd/tensor.h"

namespace velquor::nn::test {

// A buffer's values, for comparing with EXPECT_EQ.
inline std::vector<float> values_of(const autograd::FloatBuffer& buffer) {
  return {buffer.data(), buffer.data() + buffer.size()};
}

// Runs `op.forward()` expecting std::invalid_argument, and checks that `out` was left exactly as it
// was: shape, data buffer and values, gradient values.
inline void expect_forward_refused(autograd::Op& op, const autograd::Tensor& out) {
  const autograd::Shape shape = out.shape;
  const float* const data = out.data.data();
  const std::vector<float> values = values_of(out.data), gradient = values_of(out.grad);
  EXPECT_THROW(op.forward(), std::invalid_argument);
  EXPECT_EQ(out.shape, shape);
  EXPECT_EQ(out.data.data(), data);
  EXPECT_EQ(values_of(out.data), values);
  EXPECT_EQ(values_of(out.grad), gradient);
}

// Runs `op.backward()` expecting a refusal, and checks that no gradient was written first.
inline void expect_backward_refused(autograd::Op& op, std::initializer_list<const autograd::Tensor*> tensors) {
  std::vector<std::vector<float>> before;
  for (const autograd::Tensor* t : tensors) before.push_back(values_of(t->grad));
  EXPECT_THROW(op.backward(), std::runtime_error);
  std::size_t i = 0;
  for (const autograd::Tensor* t : tensors) EXPECT_EQ(values_of(t->grad), before[i++]);
}

}  // namespace velquor::nn::test
