/*
 * Tests BatchNorm1dOp directly. BatchNormTensors owns an input, a per-feature scale and shift,
 * running statistics, an output and a training flag, and gives pointers to all of them to each op
 * it makes. The op reads the flag through that pointer, so changing t.training between calls
 * switches the same op between batch and running statistics. The cases cover agreement with a
 * float64 reference, the running-statistic update, evaluation mode, the caches kept for backward,
 * empty batches, extreme variances, and refusal of mismatched shapes in forward and in backward.
 */
#include "autograd/ops/batch_norm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "float64_references.h"
#include "reference_check.h"
#include "test_support.h"

namespace {

using velquor::nn::autograd::Shape;
using velquor::nn::autograd::Tensor;
using velquor::nn::autograd::ops::BatchNorm1dOp;
using namespace velquor::nn::test;

constexpr float kEps = 1e-5f;
// Momentum 0.1 blends as new = 0.9 * old + 0.1 * batch, which is how the running-statistics test
// builds its expected values.
constexpr float kMomentum = 0.1f;

// A layer's tensors for [rows, cols] batches: random scale and shift, running statistics 0 and 1.
struct BatchNormTensors {
  BatchNormTensors(int rows, int cols)
      : x({rows, cols}, true),
        gamma({1, cols}, true),
        beta({1, cols}, true),
        running_mean({1, cols}),
        running_var({1, cols}) {
    fill_random(x.data, 11, -2.0f, 3.0f);
    fill_random(gamma.data, 12, 0.5f, 1.5f);
    fill_random(beta.data, 13);
    running_var.data.fill(1.0f);
  }
  // The op keeps pointers into this struct, so the struct must outlive it and stay where it is.
  // The eps default can be overridden, as the extreme-variance cases do with 0.
  BatchNorm1dOp op(float eps = kEps) {
    return BatchNorm1dOp(&x, &gamma, &beta, &out, &running_mean, &running_var, kMomentum, eps, &training);
  }

  Tensor x;
  Tensor gamma;
  Tensor beta;
  Tensor running_mean;
  Tensor running_var;
  // A one-cell placeholder; forward gives it the input's shape, as the empty-batch test shows with
  // {0, 3}.
  Tensor out{Shape{1}, true};
  // Every op made here reads this flag through a pointer, so tests can flip it between forwards.
  bool training = true;
};

TEST(BatchNorm1dOp, TrainingMatchesAFloat64Reference) {
  struct Case {
    int rows;
    int cols;
  };
  // Nine columns cross a whole vector packet; one row normalises everything to 0.
  for (const Case c : {Case{4, 3}, Case{2, 5}, Case{7, 9}, Case{1, 4}}) {
    SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.cols);
    BatchNormTensors t(c.rows, c.cols);
    BatchNorm1dOp op = t.op();
    expect_matches_reference(
        op, {&t.x, &t.gamma, &t.beta}, t.out,
        [&](const std::vector<Values>& in) {
          return batch_norm_reference(in[0], in[1], in[2], c.rows, c.cols, kEps);
        },
        1e-4);
  }
}

TEST(BatchNorm1dOp, TrainingMovesTheRunningStatisticsTowardTheBatch) {
  for (const int rows : {1, 2, 5}) {
    SCOPED_TRACE(::testing::Message() << rows << " rows");
    constexpr int cols = 3;
    BatchNormTensors t(rows, cols);
    // Values other than 0 and 1 make the blend with the old statistics visible.
    t.running_mean.data.fill(0.5f);
    t.running_var.data.fill(2.0f);
    BatchNorm1dOp op = t.op();
    op.forward();
    Values mean(cols), var(cols);
    for (int c = 0; c < cols; ++c) {
      double sum = 0.0, squares = 0.0;
      for (int n = 0; n < rows; ++n) sum += t.x.data.data()[n * cols + c];
      for (int n = 0; n < rows; ++n) {
        const double d = t.x.data.data()[n * cols + c] - sum / rows;
        squares += d * d;
      }
      // The running variance takes the unbiased estimate; a single row has nothing to correct.
      mean[c] = 0.9 * 0.5 + 0.1 * sum / rows;
      // For example, with two rows holding 1 and 3: mean 2, squares 2, and a divisor of 1. That
      // gives a running mean of 0.9 * 0.5 + 0.1 * 2 = 0.65 and a running variance of 0.9 * 2 + 0.1
      // * 2 = 2.0.
      var[c] = 0.9 * 2.0 + 0.1 * squares / (rows > 1 ? rows - 1 : 1);
    }
    expect_close(t.running_mean.data, mean, 1e-5, "running mean");
    expect_close(t.running_var.data, var, 1e-5, "running variance");
  }
}

TEST(BatchNorm1dOp, EvaluationUsesTheRunningStatisticsAndPassesNoGradient) {
  constexpr int rows = 5, cols = 4;
  BatchNormTensors t(rows, cols);
  fill_random(t.running_mean.data, 14);
  fill_random(t.running_var.data, 15, 0.5f, 2.0f);
  const Values mean = values_in_double(t.running_mean.data), var = values_in_double(t.running_var.data);
  BatchNorm1dOp op = t.op();
  op.forward();  // a training-mode forward first, as in a traced model switched to evaluation
  // These values, not the ones set before the training forward, are what the evaluation forward
  // must use.
  const Values mean_after_training = values_in_double(t.running_mean.data);
  const Values var_after_training = values_in_double(t.running_var.data);

  // Same op object; only the shared flag changes.
  t.training = false;
  op.forward();
  expect_close(t.out.data,
               batch_norm_reference(values_in_double(t.x.data), values_in_double(t.gamma.data),
                                    values_in_double(t.beta.data), rows, cols, kEps, &mean_after_training,
                                    &var_after_training),
               1e-5, "output");
  EXPECT_EQ(values_in_double(t.running_mean.data), mean_after_training);
  EXPECT_EQ(values_in_double(t.running_var.data), var_after_training);
  EXPECT_NE(mean_after_training, mean);  // the training forward did move them

  // After an evaluation forward, backward gives zero gradients for x, gamma and beta even with an
  // all-ones output gradient.
  t.out.grad.fill(1.0f);
  op.backward();
  EXPECT_EQ(values_of(t.x.grad), std::vector<float>(rows * cols, 0.0f));
  EXPECT_EQ(values_of(t.gamma.grad), std::vector<float>(cols, 0.0f));
  EXPECT_EQ(values_of(t.beta.grad), std::vector<float>(cols, 0.0f));
}

// An evaluation-mode forward leaves the caches of the last training-mode forward to its backward.
TEST(BatchNorm1dOp, BackwardUsesTheLastTrainingForward) {
  // Two identically built sets, so their gradients can be compared for exact equality.
  BatchNormTensors direct(6, 5), interleaved(6, 5);
  for (BatchNormTensors* t : {&direct, &interleaved}) {
    BatchNorm1dOp op = t->op();
    op.forward();
    // Only the interleaved set runs an extra evaluation forward between its training forward and
    // its backward.
    if (t == &interleaved) {
      t->training = false;
      op.forward();
      t->training = true;
    }
    // The same fill call gives both sets the same output gradient.
    fill_random(t->out.grad, 16);
    op.backward();
  }
  // Exact equality shows the evaluation forward did not overwrite the training forward's caches.
  EXPECT_EQ(values_of(interleaved.x.grad), values_of(direct.x.grad));
  EXPECT_EQ(values_of(interleaved.gamma.grad), values_of(direct.gamma.grad));
  EXPECT_EQ(values_of(interleaved.beta.grad), values_of(direct.beta.grad));
}

TEST(BatchNorm1dOp, AnEmptyTrainingBatchLeavesTheRunningStatisticsAlone) {
  BatchNormTensors t(0, 3);
  BatchNorm1dOp op = t.op();
  op.forward();
  // With zero rows the output still takes the input's shape.
  EXPECT_EQ(t.out.shape, (Shape{0, 3}));
  // No rows means no batch mean to blend in (0 / 0 would be NaN), so the running mean stays 0 and
  // the variance stays 1.
  EXPECT_EQ(values_of(t.running_mean.data), std::vector<float>(3, 0.0f));
  EXPECT_EQ(values_of(t.running_var.data), std::vector<float>(3, 1.0f));
  // Backward on the empty batch leaves gamma's gradient at zero.
  op.backward();
  EXPECT_EQ(values_of(t.gamma.grad), std::vector<float>(3, 0.0f));
}

// The wide build refines a reciprocal estimate; at the ends of the float range it must still give
// what an exact reciprocal gives.
TEST(BatchNorm1dOp, ExtremeVariancesNormaliseAsAnExactReciprocalWould) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::vector<float> column;
    float eps;
    float inv_std;
    std::vector<float> out;  // gamma 1, beta 0
    float tolerance;
  };
  // The two-value columns use the biased variance. For {0, 1.26e-19} the mean is 6.3e-20, the
  // variance is about 3.97e-39 (subnormal) and inv_std is 1 / 6.3e-20 ≈ 1.587e19. For {-1e19,
  // 1e19} the variance is 1e38 and inv_std is 1e-19. For equal values with eps 0 the variance is
  // 0, so inv_std is infinite and each output is 0 * inf = NaN.
  const Case cases[] = {
      {"subnormal variance", {0.0f, 1.26e-19f}, 0.0f, 1.587e19f, {-1.0f, 1.0f}, 1e-2f},
      {"variance near the largest float", {-1e19f, 1e19f}, 0.0f, 1e-19f, {-1.0f, 1.0f}, 1e-5f},
      {"unit variance", {-1.0f, 1.0f}, 0.0f, 1.0f, {-1.0f, 1.0f}, 1e-6f},
      {"zero variance", {2.0f, 2.0f}, 0.0f, inf, {NAN, NAN}, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchNormTensors t(2, 1);
    std::copy(c.column.begin(), c.column.end(), t.x.data.data());
    t.gamma.data.fill(1.0f);
    t.beta.data.fill(0.0f);
    BatchNorm1dOp op = t.op(c.eps);
    op.forward();
    // Infinity is compared exactly; finite values are checked to 0.1 percent.
    if (std::isinf(c.inv_std)) {
      EXPECT_EQ(op.inv_std.data()[0], c.inv_std);
    } else {
      EXPECT_NEAR(op.inv_std.data()[0], c.inv_std, c.inv_std * 1e-3f);
    }
    for (int n = 0; n < 2; ++n) {
      // For zero variance only NaN-ness is checked, since NaN compares unequal to everything.
      if (std::isnan(c.out[n])) {
        EXPECT_TRUE(std::isnan(t.out.data.data()[n]));
      } else {
        EXPECT_NEAR(t.out.data.data()[n], c.out[n], c.tolerance);
      }
    }
  }
}

TEST(BatchNorm1dOp, RefusesInputsThatAreNotBatchesOfItsFeatures) {
  struct Case {
    const char* name;
    std::function<void(BatchNormTensors&)> spoil;
  };
  const Case cases[] = {
      {"a 1-D input", [](BatchNormTensors& t) { t.x.resize({12}); }},
      {"a 3-D input", [](BatchNormTensors& t) { t.x.resize({4, 3, 1}); }},
      {"more features than gamma", [](BatchNormTensors& t) { t.x.resize({3, 4}); }},
      {"a short beta", [](BatchNormTensors& t) { t.beta.resize({1, 2}); }},
      {"a long running mean", [](BatchNormTensors& t) { t.running_mean.resize({1, 4}); }},
      {"a short running variance", [](BatchNormTensors& t) { t.running_var.resize({2}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchNormTensors t(4, 3);
    c.spoil(t);
    // These marker values show any write by a refused forward; the running ones are checked after
    // both modes.
    t.out.data.fill(9.0f);
    t.running_mean.data.fill(0.25f);
    t.running_var.data.fill(4.0f);
    // Refusal must happen in training and in evaluation mode alike.
    for (const bool training : {true, false}) {
      t.training = training;
      BatchNorm1dOp op = t.op();
      expect_forward_refused(op, t.out);
      // A refused forward builds no x_hat cache.
      EXPECT_TRUE(op.x_hat.empty());
    }
    EXPECT_EQ(values_of(t.running_mean.data), std::vector<float>(t.running_mean.data.size(), 0.25f));
    EXPECT_EQ(values_of(t.running_var.data), std::vector<float>(t.running_var.data.size(), 4.0f));
  }
}

TEST(BatchNorm1dOp, BackwardRefusesTensorsReshapedSinceForward) {
  struct Case {
    const char* name;
    std::function<void(BatchNormTensors&)> spoil;
  };
  const Case cases[] = {
      {"the input has more rows", [](BatchNormTensors& t) { t.x.resize({6, 3}); }},
      {"the input has other features", [](BatchNormTensors& t) { t.x.resize({6, 2}); }},
      {"the output's gradient lost cells", [](BatchNormTensors& t) { t.out.resize({4, 2}); }},
      {"gamma shrank", [](BatchNormTensors& t) { t.gamma.resize({1, 2}); }},
      {"beta's gradient switched on without a buffer",
       [](BatchNormTensors& t) {
         // The case name describes this tensor as built without a gradient buffer, with
         // requires_grad switched on only afterwards.
         t.beta = Tensor(t.beta.shape);
         t.beta.requires_grad = true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BatchNormTensors t(4, 3);
    BatchNorm1dOp op = t.op();
    // Forward runs on valid shapes first; the spoil afterwards leaves backward facing shapes that
    // differ from what forward cached.
    op.forward();
    c.spoil(t);
    t.out.grad.fill(1.0f);
    // Each spoiled case must make backward refuse, with the three gradient-taking inputs given to
    // the check.
    expect_backward_refused(op, {&t.x, &t.gamma, &t.beta});
  }
}

}  // namespace
