/*
 * Tests the dropout op and layer against the thread's rand sequence, which reference_rand
 * reproduces for a given seed. DropoutFixture wires an op to a 100-element input and a [1] output
 * that forward reshapes, and points the op at the fixture's own training flag so a test can switch
 * mode between runs. The tests pin how many rand values forward takes, two per element in training
 * and none in evaluation, and how the mask becomes the output and the gradient.
 */
#include "autograd/ops/dropout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "autograd/random.h"
#include "layers/dropout_layer.h"
#include "test_support.h"

namespace {

using velquor::nn::autograd::Shape;
using velquor::nn::autograd::Tensor;
using velquor::nn::autograd::thread_rand;
using velquor::nn::autograd::thread_srand;
using velquor::nn::autograd::ops::DropoutOp;
using velquor::nn::layers::DropoutLayer;
using velquor::nn::test::CurrentRecordingTape;
using velquor::nn::test::fill_random;
using velquor::nn::test::reference_rand;
using velquor::nn::test::values_of;

constexpr unsigned kSeed = 2024;

// Whether the thread's generator stands right after `consumed` values of the sequence of kSeed.
void expect_rand_consumed(int consumed) {
  const std::vector<int> sequence = reference_rand(kSeed, consumed + 1);
  EXPECT_EQ(thread_rand(), sequence.back()) << "expected " << consumed << " rand values consumed";
}

struct DropoutFixture {
  // training, x and out are declared before op, so they are constructed before op's constructor
  // receives them.
  explicit DropoutFixture(float p, Shape shape = {4, 25})
      : x(shape, true), out({1}, true), op(&x, &out, p, &training) {
    fill_random(x.data, 11, 0.5f, 2.0f);
  }
  bool training = true;
  Tensor x;
  Tensor out;
  DropoutOp op;
};

TEST(DropoutOp, WithNothingToDropCopiesExactlyAndStillDrawsTwiceAnElement) {
  DropoutFixture f(0.0f);
  thread_srand(kSeed);
  f.op.forward();
  EXPECT_EQ(values_of(f.out.data), values_of(f.x.data));
  EXPECT_EQ(values_of(f.op.mask), std::vector<float>(100, 1.0f));
  // Even at p = 0, each of the 100 elements takes two rand values, 200 in all, just as p = 0.5
  // does below.
  expect_rand_consumed(200);
}

// At p = 0.5 an element survives, doubled, exactly when bit 7 of its second rand value is clear.
TEST(DropoutOp, AtOneHalfBitSevenOfTheSecondDrawDecides) {
  DropoutFixture f(0.5f);
  thread_srand(kSeed);
  f.op.forward();
  const std::vector<int> draws = reference_rand(kSeed, 200);
  std::vector<float> expected_mask, expected_out;
  for (int i = 0; i < 100; ++i) {
    const float factor = (draws[2 * i + 1] & 0x80) == 0 ? 2.0f : 0.0f;
    expected_mask.push_back(factor);
    expected_out.push_back(factor * f.x.data.data()[i]);
  }
  EXPECT_EQ(values_of(f.op.mask), expected_mask);
  EXPECT_EQ(values_of(f.out.data), expected_out);
  expect_rand_consumed(200);

  f.out.grad.fill(3.0f);
  f.op.backward();
  f.op.backward();  // accumulates
  // Each backward adds mask × 3, so after two calls x.grad is twice that, e.g. 12 where the mask
  // is 2.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(f.x.grad.data()[i], 2.0f * (expected_mask[i] * 3.0f));
}

// For a general p: an element survives when its 23 random bits m lie below (1 - p) * 2^23 (the
// threshold rounded as the float arithmetic rounds it; p = 0.25 puts it on an exact value).
TEST(DropoutOp, KeepsTheElementsWhoseRandomBitsLieBelowTheKeepFraction) {
  DropoutFixture f(0.25f, {1000});
  thread_srand(kSeed);
  f.op.forward();
  const std::vector<int> draws = reference_rand(kSeed, 2000);
  const float scale = 1.0f / 0.75f;
  for (int i = 0; i < 1000; ++i) {
    // m joins the first draw with the second shifted up by 15 and keeps 23 bits; 0.75 × 2^23 =
    // 6291456 is exact, so the comparison has no rounding at its edge.
    const std::uint32_t m = (static_cast<std::uint32_t>(draws[2 * i]) |
                             (static_cast<std::uint32_t>(draws[2 * i + 1]) << 15)) &
                            0x7fffffu;
    const bool survives = static_cast<double>(m) < 0.75 * 8388608.0;
    EXPECT_EQ(f.op.mask.data()[i], survives ? scale : 0.0f) << "at " << i;
  }
}

TEST(DropoutOp, InEvaluationModeCopiesWithoutDrawingAndPassesTheGradientThrough) {
  DropoutFixture f(0.5f);
  f.training = false;
  thread_srand(kSeed);
  f.op.forward();
  EXPECT_EQ(values_of(f.out.data), values_of(f.x.data));
  // No mask is built in evaluation mode, and backward passes the gradient through unscaled.
  EXPECT_TRUE(f.op.mask.empty());
  expect_rand_consumed(0);
  fill_random(f.out.grad, 5);
  f.op.backward();
  EXPECT_EQ(values_of(f.x.grad), values_of(f.out.grad));
}

TEST(DropoutOp, AnEmptyInputDrawsNothing) {
  DropoutFixture f(0.5f, {0, 3});
  thread_srand(kSeed);
  f.op.forward();
  // Zero elements take zero draws, and the output still takes the input's shape [0, 3].
  EXPECT_EQ(f.out.shape, (Shape{0, 3}));
  expect_rand_consumed(0);
}

TEST(DropoutOp, ReadsTheModeOnEveryRun) {
  DropoutFixture f(0.5f);
  thread_srand(kSeed);
  f.op.forward();
  const std::vector<float> first_mask = values_of(f.op.mask);

  f.training = false;
  f.op.forward();
  EXPECT_EQ(values_of(f.out.data), values_of(f.x.data));
  EXPECT_EQ(values_of(f.op.mask), first_mask);  // kept through evaluation-mode runs

  f.training = true;
  f.op.forward();
  EXPECT_NE(values_of(f.op.mask), first_mask);  // the next 200 values
  expect_rand_consumed(400);
}

TEST(DropoutOp, RefusesATrainingBackwardWithoutAMatchingMask) {
  DropoutFixture f(0.5f);
  f.training = false;
  f.op.forward();
  f.out.grad.fill(1.0f);
  f.training = true;
  // The evaluation forward left no mask, so a training backward has nothing to match and must
  // throw before it writes to x.grad.
  EXPECT_THROW(f.op.backward(), std::runtime_error);
  EXPECT_EQ(values_of(f.x.grad), std::vector<float>(100, 0.0f));
}

TEST(DropoutOp, LeavesAnInputWithoutGradientAlone) {
  DropoutFixture f(0.5f);
  f.x.requires_grad = false;
  f.x.grad = velquor::nn::autograd::FloatBuffer();
  f.op.forward();
  f.out.grad.fill(1.0f);
  // With requires_grad off and an empty grad buffer, backward must skip the input rather than
  // throw or write.
  EXPECT_NO_THROW(f.op.backward());
  EXPECT_TRUE(f.x.grad.empty());
}

TEST(DropoutLayer, RefusesProbabilitiesOutsideZeroToOne) {
  for (const float p : {-0.1f, 1.0f, 1.5f, std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(p);
    // NaN and infinity are refused along with p = 1 and values below 0; only 0 ≤ p < 1 is
    // accepted.
    EXPECT_THROW(DropoutLayer{p}, std::invalid_argument);
  }
  EXPECT_NO_THROW(DropoutLayer{0.0f});
  EXPECT_NO_THROW(DropoutLayer{0.999f});
}

// The masks repeat after reseeding the thread's generator, and a replay follows the layer's mode.
TEST(DropoutLayer, MasksRepeatAfterSeedingAndReplaysFollowTheMode) {
  CurrentRecordingTape recording;
  DropoutLayer layer(0.5f);
  Tensor x({8, 8});
  x.data.fill(1.0f);

  // Reseeding before each forward makes the second mask repeat the first.
  velquor::nn::autograd::set_seed(kSeed);
  const std::vector<float> first = values_of(layer.forward(&x)->data);
  velquor::nn::autograd::set_seed(kSeed);
  Tensor* out = layer.forward(&x);
  EXPECT_EQ(values_of(out->data), first);

  layer.eval();
  recording.tape().replay();  // both recorded operations copy now
  EXPECT_EQ(values_of(out->data), values_of(x.data));
  layer.train(true);
  recording.tape().replay();
  // Back in training, the replay draws a new mask, so the all-ones input comes out with elements
  // zeroed or doubled.
  EXPECT_NE(values_of(out->data), values_of(x.data));
}

}  // namespace
