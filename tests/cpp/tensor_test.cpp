/*
 * Tests the tensor's shape rules and buffers: numel's 32-bit element count, the constructor's
 * refusal of negative shapes and of counts that wrap, zero-filled data and gradient, copying,
 * moving, resizing with buffer reuse, the repr string and buffer alignment. FloatBuffer's
 * reallocate is also tested directly, for when it keeps its storage and when it takes fresh
 * storage.
 */
#include "autograd/tensor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace {

using velquor::nn::autograd::FloatBuffer;
using velquor::nn::autograd::numel;
using velquor::nn::autograd::Shape;
using velquor::nn::autograd::Tensor;

TEST(Numel, FollowsTheThirtyTwoBitRule) {
  EXPECT_EQ(numel({}), 0);
  EXPECT_EQ(numel({4, 0}), 0);
  EXPECT_EQ(numel({2, 3}), 6);
  EXPECT_EQ(numel({2147483647}), 2147483647);
  // 65536 x 32768 is 2^31, one past the largest int32, so the 32-bit count is -2^31.
  EXPECT_EQ(numel({65536, 32768}), -2147483648LL);  // the 32-bit product wraps, sign-extended
  // 2^32 has zero in its low 32 bits, so the product is 0 x 3.
  EXPECT_EQ(numel({std::int64_t{1} << 32, 3}), 0);  // only the low 32 bits of a dimension count
}

TEST(TensorConstruction, RefusesShapesOutsideTheDataModel) {
  EXPECT_THROW(Tensor({-1, 2}), std::invalid_argument);
  // The shape whose 32-bit count wraps negative is refused, while adding a zero dimension makes
  // the count zero and is accepted.
  EXPECT_THROW(Tensor({65536, 32768}), std::invalid_argument);
  EXPECT_NO_THROW(Tensor({65536, 32768, 0}));  // no elements at all
}

TEST(TensorConstruction, ZeroFillsDataAndRequestedGradient) {
  const Tensor empty(Shape{}, true);
  // An empty shape counts zero elements, so neither buffer is allocated even though a gradient was
  // requested.
  EXPECT_EQ(empty.data.data(), nullptr);
  EXPECT_EQ(empty.grad.size(), 0);

  const Tensor t({2, 3}, true);
  ASSERT_EQ(t.data.size(), 6);
  ASSERT_EQ(t.grad.size(), 6);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(t.data.data()[i], 0.0f);
    EXPECT_EQ(t.grad.data()[i], 0.0f);
  }
  EXPECT_EQ(Tensor({4, 0}, true).grad.data(), nullptr);
}

TEST(TensorCopy, CopiesGradientWhateverRequiresGradSays) {
  Tensor t({3}, true);
  t.grad.fill(2.5f);
  t.requires_grad = false;
  const Tensor copy(t);
  ASSERT_EQ(copy.grad.size(), 3);
  // A deep copy: the gradient has its own storage with the same values, and requires_grad is
  // copied as it stands.
  EXPECT_NE(copy.grad.data(), t.grad.data());
  EXPECT_EQ(copy.grad.data()[2], 2.5f);
  EXPECT_FALSE(copy.requires_grad);
}

TEST(TensorMove, LeavesSourceEmpty) {
  Tensor t({2, 2}, true);
  const float* data = t.data.data();
  const Tensor moved(std::move(t));
  EXPECT_EQ(moved.data.data(), data);
  // Ownership passes whole: the new tensor points at the old storage and the source holds no shape
  // and no buffers.
  EXPECT_TRUE(t.shape.empty());
  EXPECT_EQ(t.data.data(), nullptr);
  EXPECT_EQ(t.grad.data(), nullptr);
}

TEST(TensorResize, KeepsOrReplacesBuffersAsTheShapeSays) {
  Tensor t({2, 3}, true);
  t.grad.fill(1.0f);
  const float* const data = t.data.data();
  // Same shape: the buffers stay as they are, down to the data pointer and the gradient's values.
  t.resize({2, 3});
  EXPECT_EQ(t.data.data(), data);
  EXPECT_EQ(t.grad.data()[5], 1.0f);

  t.resize({3, 2});  // same count: fresh data, gradient kept
  EXPECT_EQ(t.data.size(), 6);
  EXPECT_EQ(t.grad.data()[5], 1.0f);

  t.resize({4});  // new count: fresh zero gradient
  EXPECT_EQ(t.data.size(), 4);
  ASSERT_EQ(t.grad.size(), 4);
  EXPECT_EQ(t.grad.data()[3], 0.0f);

  Tensor plain({2, 3});
  plain.grad.reallocate_zeroed(6);
  plain.resize({4});
  EXPECT_EQ(plain.grad.size(), 6);  // no requires_grad: the gradient is left alone
}

// Storage nothing else shares is reused for every count it holds, so batches that alternate in
// size stop allocating; storage a view shares is never reused, and the view keeps its values.
TEST(FloatBufferReallocate, ReusesUnsharedStorageThatHoldsTheCount) {
  FloatBuffer buffer(6);
  const float* const storage = buffer.data();
  // Two elements fit in the six the storage holds, so it is reused; growing back to six still
  // fits.
  buffer.reallocate(2);
  EXPECT_EQ(buffer.data(), storage);
  EXPECT_EQ(buffer.size(), 2);
  buffer.reallocate(6);
  EXPECT_EQ(buffer.data(), storage);

  buffer.fill(7.0f);
  // While a view shares the storage, reallocate takes fresh storage, so filling the buffer with 1
  // leaves the view's 7s.
  const std::shared_ptr<float> view = buffer.share();
  buffer.reallocate(4);
  EXPECT_NE(buffer.data(), view.get());
  buffer.fill(1.0f);
  EXPECT_EQ(view.get()[5], 7.0f);

  const float* const small = buffer.data();
  buffer.reallocate(5);  // more than the storage holds
  EXPECT_NE(buffer.data(), small);
  EXPECT_EQ(buffer.size(), 5);
  // Zero elements leave no storage at all.
  buffer.reallocate(0);
  EXPECT_EQ(buffer.data(), nullptr);
  EXPECT_TRUE(buffer.empty());
}

TEST(TensorResize, RefusedShapeChangesNothing) {
  Tensor t({2, 3});
  // The shape is checked before anything changes, so the tensor keeps its shape and its six
  // elements.
  EXPECT_THROW(t.resize({-2, 3}), std::invalid_argument);
  EXPECT_EQ(t.shape, (Shape{2, 3}));
  EXPECT_EQ(t.data.size(), 6);
}

TEST(TensorRepr, ShowsShapeAndFlag) {
  EXPECT_EQ(Tensor({2, 3}).repr(), "Tensor(shape=(2, 3), requires_grad=False)");
  // A shape of one dimension prints without a trailing comma, and an empty shape as ().
  EXPECT_EQ(Tensor({3}, true).repr(), "Tensor(shape=(3), requires_grad=True)");
  EXPECT_EQ(Tensor(Shape{}).repr(), "Tensor(shape=(), requires_grad=False)");
}

TEST(TensorBuffers, AreAlignedForTheVectorUnit) {
  const Tensor t({7}, true);
  // Both buffers start on a multiple of VELQUOR_BUFFER_ALIGNMENT bytes, even for an odd count such
  // as 7.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t.data.data()) % VELQUOR_BUFFER_ALIGNMENT, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(t.grad.data()) % VELQUOR_BUFFER_ALIGNMENT, 0u);
}

}  // namespace
