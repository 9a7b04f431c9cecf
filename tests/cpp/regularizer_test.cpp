/*
 * Tests L2Regularizer::apply on a list of tensor pointers. It returns half the coefficient times
 * the sum of squares over tensors that both require gradients and carry the decay flag. It adds
 * the coefficient times each weight into that tensor's gradient and leaves the data as it was.
 */
#include "core/regularizer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "test_support.h"

namespace {

using velquor::nn::autograd::Tensor;
using velquor::nn::core::L2Regularizer;
using velquor::nn::test::values_of;

// Builds a 1-D tensor holding the given values, with the two flags passed through to the Tensor
// constructor.
Tensor weight_of(const std::vector<float>& values, bool requires_grad = true, bool decay = true) {
  Tensor t({static_cast<std::int64_t>(values.size())}, requires_grad, decay);
  std::copy(values.begin(), values.end(), t.data.data());
  return t;
}

TEST(L2Regularizer, PenalisesDecayFlaggedWeights) {
  Tensor w = weight_of({1.0f, 2.0f});
  L2Regularizer l2(1e-4f);
  // Worked: 1² + 2² = 5, so the loss is 0.5·1e-4·5 and the gradient is 1e-4·w.
  EXPECT_EQ(l2.apply({&w}), (0.5f * 1e-4f) * 5.0f);
  EXPECT_EQ(values_of(w.grad), (std::vector<float>{1e-4f, 2.0f * 1e-4f}));
  EXPECT_EQ(values_of(w.data), (std::vector<float>{1.0f, 2.0f}));
}

TEST(L2Regularizer, ATensorListedTwiceIsPenalisedTwice) {
  Tensor w = weight_of({1.0f, 2.0f});
  L2Regularizer l2(0.5f);
  // With a coefficient of 0.5, each listing adds 0.25·5 to the loss and 0.5·w to the gradient, so
  // two listings give gradients of 1 and 2.
  EXPECT_EQ(l2.apply({&w, &w}), 2 * (0.25f * 5.0f));
  EXPECT_EQ(values_of(w.grad), (std::vector<float>{1.0f, 2.0f}));
}

TEST(L2Regularizer, SkipsTensorsWithoutGradientOrDecayFlag) {
  Tensor bias = weight_of({3.0f}, true, false);
  Tensor frozen = weight_of({3.0f}, false, true);
  // A tensor with no elements passes both flags but adds nothing.
  Tensor empty = weight_of({});
  L2Regularizer l2(1e-4f);
  EXPECT_EQ(l2.apply({}), 0.0f);
  EXPECT_EQ(l2.apply({&bias, &frozen, &empty}), 0.0f);
  // The bias keeps its zero gradient, and the frozen tensor never had a gradient buffer.
  EXPECT_EQ(values_of(bias.grad), std::vector<float>{0.0f});
  EXPECT_TRUE(frozen.grad.empty());
}

TEST(L2Regularizer, RefusesANullEntryBeforeChangingAnything) {
  Tensor w = weight_of({1.0f});
  L2Regularizer l2(1.0f);
  EXPECT_THROW(l2.apply({&w, nullptr}), std::invalid_argument);
  // The gradient is still zero, so the null entry is found before w, which comes earlier in the
  // list, is changed.
  EXPECT_EQ(values_of(w.grad), std::vector<float>{0.0f});
}

}  // namespace
