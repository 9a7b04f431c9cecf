#include "core/loss.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "autograd/ops/scalar.h"
#include "autograd/current_tape.h"
#include "test_support.h"

namespace {

using velquor::nn::autograd::CurrentTapeGuard;
using velquor::nn::autograd::Shape;
using velquor::nn::autograd::Tape;
using velquor::nn::autograd::Tensor;
using velquor::nn::autograd::ops::MulScalarOp;
using velquor::nn::core::Loss;
using velquor::nn::core::MSELoss;
using velquor::nn::core::SoftmaxCrossEntropyLoss;
using velquor::nn::test::values_of;

Tensor tensor_of(const Shape& shape, const std::vector<float>& values, bool requires_grad = false) {
  Tensor t(shape, requires_grad);
  std::copy(values.begin(), values.end(), t.data.data());
  return t;
}

TEST(MSELoss, ValueAndGradient) {
  Tensor p = tensor_of({2}, {1.0f, 2.0f}, true);
  Tensor t = tensor_of({2}, {0.0f, 0.0f});
  MSELoss loss;
  EXPECT_EQ(loss.forward(&p, &t), 2.5f);
  loss.compute_grad();
  EXPECT_EQ(values_of(p.grad), (std::vector<float>{1.0f, 2.0f}));
  loss.compute_grad();  // accumulates, never clears
  EXPECT_EQ(values_of(p.grad), (std::vector<float>{2.0f, 4.0f}));
  EXPECT_EQ(values_of(t.grad), std::vector<float>{});
}

TEST(MSELoss, PairsElementsByPositionWhateverTheShapes) {
  Tensor p = tensor_of({4}, {1.0f, 2.0f, 3.0f, 4.0f});
  Tensor t = tensor_of({2, 2}, {1.0f, 2.0f, 3.0f, 4.0f});
  MSELoss loss;
  EXPECT_EQ(loss.forward(&p, &t), 0.0f);
}

TEST(MSELoss, EmptyTensorsGiveNaNAndLeaveTheGradient) {
  Tensor p({0}, true);
  Tensor t({0});
  MSELoss loss;
  EXPECT_TRUE(std::isnan(loss.forward(&p, &t)));
  loss.compute_grad();
  EXPECT_TRUE(p.grad.empty());
}

TEST(MSELoss, PredictionsWithoutGradientAreLeftAlone) {
  Tensor p = tensor_of({2}, {1.0f, 2.0f}, true);
  p.grad.fill(5.0f);
  p.requires_grad = false;
  Tensor t = tensor_of({2}, {0.0f, 0.0f});
  MSELoss loss;
  loss.forward(&p, &t);
  loss.compute_grad();
  EXPECT_EQ(values_of(p.grad), (std::vector<float>{5.0f, 5.0f}));
}

// Every element is paired with a target, over sizes that cover the vector body and its tail.
TEST(MSELoss, MatchesTheFormulaOverManySizes) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  for (std::int64_t n : {1, 7, 8, 9, 16, 17, 33, 100}) {
    SCOPED_TRACE(n);
    Tensor p({n}, true);
    Tensor t({n});
    double squares = 0.0;
    for (std::int64_t i = 0; i < n; ++i) {
      p.data.data()[i] = normal(rng);
      t.data.data()[i] = normal(rng);
      const double d = double{p.data.data()[i]} - t.data.data()[i];
      squares += d * d;
    }
    MSELoss loss;
    EXPECT_NEAR(loss.forward(&p, &t), squares / n, 1e-6 * (1.0 + squares / n));
    loss.compute_grad();
    for (std::int64_t i = 0; i < n; ++i) {
      const float d = p.data.data()[i] - t.data.data()[i];
      EXPECT_EQ(p.grad.data()[i], (d * 2.0f) / static_cast<float>(n)) << i;
    }
  }
}

TEST(Loss, ASecondForwardRebindsBothTensors) {
  Tensor p1 = tensor_of({1}, {1.0f}, true);
  Tensor p2 = tensor_of({1}, {3.0f}, true);
  Tensor t = tensor_of({1}, {0.0f});
  MSELoss loss;
  loss.forward(&p1, &t);
  EXPECT_EQ(loss.forward(&p2, &t), 9.0f);
  loss.compute_grad();
  EXPECT_EQ(values_of(p1.grad), std::vector<float>{0.0f});
  EXPECT_EQ(values_of(p2.grad), std::vector<float>{6.0f});
}

TEST(Loss, RefusesTensorsItCannotPairAndKeepsThePreviousBinding) {
  Tensor p = tensor_of({2}, {1.0f, 2.0f}, true);
  Tensor t = tensor_of({2}, {0.0f, 0.0f});
  Tensor short_targets({1});
  Tensor vector_logits({4});
  Tensor no_classes({3, 0});
  Tensor empty_third({5, 3, 0});  // 0 elements although 5 rows of 3 classes are claimed
  Tensor empty_targets({0});

  MSELoss mse;
  EXPECT_THROW(mse.compute_loss(), std::runtime_error);  // nothing bound yet
  EXPECT_THROW(mse.compute_grad(), std::runtime_error);
  EXPECT_THROW(mse.forward(nullptr, &t), std::invalid_argument);
  EXPECT_THROW(mse.forward(&p, nullptr), std::invalid_argument);
  mse.forward(&p, &t);
  EXPECT_THROW(mse.forward(&p, &short_targets), std::invalid_argument);
  EXPECT_EQ(mse.targets(), &t);

  SoftmaxCrossEntropyLoss ce;
  EXPECT_THROW(ce.forward(&vector_logits, &vector_logits), std::invalid_argument);
  EXPECT_THROW(ce.forward(&no_classes, &empty_targets), std::invalid_argument);
  EXPECT_THROW(ce.forward(&empty_third, &empty_targets), std::invalid_argument);
  EXPECT_EQ(ce.predictions(), nullptr);

  // Tensors re-shaped after forward are checked again by compute_grad.
  mse.forward(&p, &t);
  t.resize({3});
  EXPECT_THROW(mse.compute_grad(), std::invalid_argument);
  EXPECT_EQ(values_of(p.grad), (std::vector<float>{0.0f, 0.0f}));
}

struct CrossEntropyCase {
  const char* name;
  Shape shape;
  std::vector<float> logits;
  std::vector<float> targets;
  float value;
  std::vector<float> gradient;
};

TEST(SoftmaxCrossEntropyLoss, WorkedCases) {
  const CrossEntropyCase cases[] = {
      {"uniform logits", {1, 2}, {0, 0}, {1, 0}, 0.6931472f, {-0.5f, 0.5f}},
      {"large logit without overflow", {1, 2}, {1000, 0}, {1, 0}, -0.0f, {0.0f, 0.0f}},
      {"target rows that do not sum to one", {1, 2}, {0, 0}, {1, 1}, 2 * 0.6931472f,
       {-0.5f, -0.5f}},
      {"divided by the rows, not the elements", {2, 2}, {0, 0, 0, 0}, {1, 0, 0, 1}, 0.6931472f,
       {-0.25f, 0.25f, 0.25f, -0.25f}},
  };
  for (const CrossEntropyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Tensor x = tensor_of(c.shape, c.logits, true);
    Tensor t = tensor_of(c.shape, c.targets);
    SoftmaxCrossEntropyLoss loss;
    const float value = loss.forward(&x, &t);
    EXPECT_FLOAT_EQ(value, c.value);
    EXPECT_EQ(std::signbit(value), std::signbit(c.value));
    loss.compute_grad();
    for (std::size_t i = 0; i < c.gradient.size(); ++i) {
      EXPECT_FLOAT_EQ(x.grad.data()[i], c.gradient[i]) << i;
    }
  }
}

TEST(SoftmaxCrossEntropyLoss, NoRowsGiveNaNAndLeaveTheGradient) {
  Tensor x({0, 3}, true);
  Tensor t({0, 3});
  SoftmaxCrossEntropyLoss loss;
  EXPECT_TRUE(std::isnan(loss.forward(&x, &t)));
  loss.compute_grad();
  EXPECT_TRUE(x.grad.empty());
}

// The row statistics run eight rows at a time, with a masked tail for the last one to seven:
// every row count from 1 to 17 against a float64 reference.
TEST(SoftmaxCrossEntropyLoss, AgreesWithAFloat64ReferenceForEveryRowCount) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  for (const std::int64_t classes : {1, 3, 10}) {
    for (std::int64_t rows = 1; rows <= 17; ++rows) {
      SCOPED_TRACE(::testing::Message() << rows << " rows of " << classes << " classes");
      Tensor x({rows, classes}, true);
      Tensor t({rows, classes});
      for (std::int64_t i = 0; i < x.data.size(); ++i) {
        x.data.data()[i] = normal(rng);
        t.data.data()[i] = uniform(rng);
      }
      std::vector<double> gradient(x.data.size());
      double value = 0.0;
      double magnitude = 0.0;  // sum of |terms|, the scale of the summation's rounding
      for (std::int64_t i = 0; i < rows; ++i) {
        const float* row = x.data.data() + i * classes;
        double max = row[0];
        for (std::int64_t j = 1; j < classes; ++j) max = std::max(max, double{row[j]});
        double sum = 0.0;
        for (std::int64_t j = 0; j < classes; ++j) sum += std::exp(row[j] - max);
        for (std::int64_t j = 0; j < classes; ++j) {
          const double target = t.data.data()[i * classes + j];
          const double term = (row[j] - max - std::log(sum)) * target;
          value -= term;
          magnitude += std::abs(term);
          gradient[i * classes + j] = (std::exp(row[j] - max) / sum - target) / rows;
        }
      }
      value /= rows;
      magnitude /= rows;

      // Bounds of float32 rounding: a sum of rows * classes rounded terms, and a softmax whose
      // row sum adds `classes` rounded exponentials.
      const double value_bound = (rows * classes + 4) * FLT_EPSILON * (magnitude + 1.0);
      const double gradient_bound = (classes + 4) * FLT_EPSILON / rows;
      SoftmaxCrossEntropyLoss loss;
      EXPECT_NEAR(loss.forward(&x, &t), value, value_bound);
      loss.compute_grad();
      for (std::int64_t i = 0; i < x.data.size(); ++i) {
        EXPECT_NEAR(x.grad.data()[i], gradient[i], gradient_bound) << i;
      }
    }
  }
}

// The logits and the targets must both hold exactly N * K elements: anything else pairs one
// row's logits with another row's targets, or leaves logits without a gradient.
TEST(SoftmaxCrossEntropyLoss, RefusesLogitsOrTargetsThatDoNotLineUpWithTheRows) {
  const std::string logits = "SoftmaxCrossEntropyLoss needs at least one class and exactly rows * "
                             "classes logits, got logits of shape ";
  const std::string targets = "SoftmaxCrossEntropyLoss needs exactly rows * classes targets, got ";
  const struct {
    const char* name;
    Shape logits_shape;
    Shape targets_shape;
    std::string message;
  } refused[] = {
      {"one-hot targets one class too wide", {2, 3}, {2, 4},
       targets + "8 targets for logits of shape [2, 3]"},
      {"targets one row short", {2, 3}, {1, 3}, targets + "3 targets for logits of shape [2, 3]"},
      {"logits of three dimensions", {2, 2, 2}, {2, 2}, logits + "[2, 2, 2]"},
      {"logits of three dimensions with as many targets", {2, 2, 2}, {2, 2, 2},
       logits + "[2, 2, 2]"},
      {"flat targets one short", {2, 3}, {5}, targets + "5 targets for logits of shape [2, 3]"},
      {"no classes", {3, 0}, {0}, logits + "[3, 0]"},
      {"logits of one dimension", {4}, {4},
       "SoftmaxCrossEntropyLoss needs logits with at least two dimensions, got shape [4]"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Tensor x(c.logits_shape, true);
    Tensor t(c.targets_shape);
    SoftmaxCrossEntropyLoss loss;
    try {
      loss.forward(&x, &t);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }

  // The targets' shape is not read, and further logit dimensions of 1 add no elements.
  const struct {
    const char* name;
    Shape logits_shape;
    Shape targets_shape;
  } accepted[] = {
      {"flat targets", {1, 2}, {2}},
      {"a trailing dimension of 1", {1, 2, 1}, {1, 2}},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    Tensor x = tensor_of(c.logits_shape, {0, 0}, true);
    Tensor t = tensor_of(c.targets_shape, {1, 0});
    SoftmaxCrossEntropyLoss loss;
    EXPECT_FLOAT_EQ(loss.forward(&x, &t), 0.6931472f);
    loss.compute_grad();
    EXPECT_EQ(values_of(x.grad), (std::vector<float>{-0.5f, 0.5f}));
  }

  // compute_grad checks again: targets re-shaped after forward are refused, the gradient kept.
  Tensor x = tensor_of({1, 2}, {0, 0}, true);
  Tensor t = tensor_of({1, 2}, {1, 0});
  SoftmaxCrossEntropyLoss loss;
  loss.forward(&x, &t);
  t.resize({1, 3});
  EXPECT_THROW(loss.compute_grad(), std::invalid_argument);
  EXPECT_EQ(values_of(x.grad), (std::vector<float>{0.0f, 0.0f}));
}

// A class whose target is 0 adds nothing to the value: a logit of -inf masks its class, where the
// term (-inf) * 0 would make the value NaN.
TEST(SoftmaxCrossEntropyLoss, AMaskedClassAddsNothing) {
  const float inf = std::numeric_limits<float>::infinity();
  Tensor x = tensor_of({2, 3}, {0, -inf, 1, -inf, 2, -inf}, true);
  Tensor t = tensor_of({2, 3}, {0, 0, 1, 0, 1, 0});
  SoftmaxCrossEntropyLoss loss;
  // Row 0: log(1 + e) - 1; row 1: the only class left, log 1 = 0.
  const double expected = (std::log1p(std::exp(1.0)) - 1.0) / 2;
  EXPECT_NEAR(loss.forward(&x, &t), expected, 1e-6);
  loss.compute_grad();
  const float low = static_cast<float>(1.0 / (1.0 + std::exp(1.0)));
  const std::vector<float> gradient = {low / 2, 0.0f, -low / 2, 0.0f, 0.0f, 0.0f};
  for (std::size_t i = 0; i < gradient.size(); ++i) {
    EXPECT_NEAR(x.grad.data()[i], gradient[i], 1e-7) << i;
  }

  // A masked class that is a target still counts: its probability is 0.
  Tensor masked_target = tensor_of({1, 2}, {-inf, 0});
  Tensor one_hot = tensor_of({1, 2}, {1, 0});
  EXPECT_EQ(loss.forward(&masked_target, &one_hot), inf);
}

// A row whose every logit is -inf (padding) has every class at probability 0. With all-zero
// targets it adds nothing to the value and nothing to the gradient, the value and the gradient
// agreeing; with a positive target the value is +inf and the gradient (0 - t) / N, as for a single
// masked class that is a target.
TEST(SoftmaxCrossEntropyLoss, AFullyMaskedRowHasEveryClassAtProbabilityZero) {
  const float inf = std::numeric_limits<float>::infinity();
  const float low = static_cast<float>(1.0 / (1.0 + std::exp(1.0)));
  const struct {
    const char* name;
    std::vector<float> targets;
    float value;
    std::vector<float> gradient;
  } cases[] = {
      // Row 0 as in the masked-class test, row 1 padding.
      {"padding row", {0, 1, 0, 0}, static_cast<float>(std::log1p(std::exp(-1.0)) / 2),
       {low / 2, -low / 2, 0.0f, 0.0f}},
      {"padding row with a target", {0, 1, 0, 1}, inf,
       {low / 2, -low / 2, 0.0f, -0.5f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tensor x = tensor_of({2, 2}, {0, 1, -inf, -inf}, true);
    Tensor t = tensor_of({2, 2}, c.targets);
    SoftmaxCrossEntropyLoss loss;
    const float value = loss.forward(&x, &t);
    if (std::isinf(c.value)) {
      EXPECT_EQ(value, c.value);
    } else {
      EXPECT_NEAR(value, c.value, 1e-6);
    }
    loss.compute_grad();
    for (std::size_t i = 0; i < c.gradient.size(); ++i) {
      EXPECT_NEAR(x.grad.data()[i], c.gradient[i], 1e-7) << i;
    }
  }
}

// backward adds the loss derivative and walks the current tape: y = 3x, loss = mse(y, 0).
TEST(Loss, BackwardWalksTheCurrentTapeAndResetsItUnlessRetained) {
  for (const bool retain : {false, true}) {
    SCOPED_TRACE(retain);
    Tape tape(true);
    const CurrentTapeGuard current(&tape);
    Tensor x = tensor_of({2}, {1.0f, -2.0f}, true);
    Tensor* y = tape.alloc_tensor({2}, true);
    tape.make_op<MulScalarOp>(&x, 3.0f, y)->forward();
    Tensor zero({2});
    MSELoss loss;
    EXPECT_EQ(loss.forward(y, &zero), 22.5f);
    loss.backward(retain);
    // d/dx mean((3x)^2) = 9x
    EXPECT_EQ(values_of(x.grad), (std::vector<float>{9.0f, -18.0f}));
    EXPECT_EQ(tape.recorded_ops().size(), retain ? 1u : 0u);
  }
}

}  // namespace
