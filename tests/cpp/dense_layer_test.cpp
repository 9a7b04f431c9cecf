/*
 * Tests the dense layer's parameter shapes and flags, its seeded initialisation and the maths of
 * its forward and backward passes. Initial values are compared with reference_fan_in_init from the
 * test support, and the tests expect one engine output per weight followed by one per bias.
 * Forward is checked through the ops it records on a CurrentRecordingTape and against loops in
 * double precision. Invalid inputs must be refused before any op or pooled tensor reaches the
 * tape.
 */
#include "layers/dense_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/current_tape.h"
#include "autograd/ops/matrix.h"
#include "autograd/random.h"
#include "layers/fan_in_uniform_init.h"
#include "test_support.h"

namespace {

using velquor::nn::autograd::NoGradGuard;
using velquor::nn::autograd::set_seed;
using velquor::nn::autograd::Shape;
using velquor::nn::autograd::Tensor;
using velquor::nn::layers::DenseLayer;
using velquor::nn::test::CurrentRecordingTape;
using velquor::nn::test::expect_close;
using velquor::nn::test::fill_random;
using velquor::nn::test::reference_fan_in_init;
using velquor::nn::test::values_in_double;
using velquor::nn::test::values_of;

TEST(DenseLayer, ShapesAndFlags) {
  const DenseLayer layer(4, 3);
  // The weight is [input, output], so forward computes x W; only the weight is marked for decay,
  // not the bias.
  EXPECT_EQ(layer.weight.shape, (Shape{4, 3}));
  EXPECT_EQ(layer.bias.shape, (Shape{3}));
  EXPECT_TRUE(layer.weight.requires_grad && layer.bias.requires_grad);
  EXPECT_TRUE(layer.weight.decay);
  EXPECT_FALSE(layer.bias.decay);
  EXPECT_TRUE(layer.training());
  EXPECT_EQ(values_of(layer.weight.grad), std::vector<float>(12, 0.0f));
}

TEST(DenseLayer, InitialValuesFollowTheSeededEngineOneOutputPerElement) {
  struct Case {
    int input_dim, output_dim;
  };
  for (const Case c : {Case{4, 3}, Case{1, 5}, Case{27, 8}, Case{300, 2}}) {
    SCOPED_TRACE(c.input_dim);
    const unsigned seed = 1234;
    set_seed(seed);
    const DenseLayer layer(c.input_dim, c.output_dim);
    const auto weights = static_cast<std::size_t>(c.input_dim * c.output_dim);
    // One reference sequence of weights + output_dim values covers the weights and then the
    // biases, so the bias draws continue right after the last weight.
    const std::vector<float> expected =
        reference_fan_in_init(seed, c.input_dim, weights + c.output_dim);
    EXPECT_EQ(values_of(layer.weight.data),
              std::vector<float>(expected.begin(), expected.begin() + weights));
    EXPECT_EQ(values_of(layer.bias.data),
              std::vector<float>(expected.begin() + weights, expected.end()));

    // The bound is 1 / sqrt(input_dim), e.g. 0.5 for 4 inputs; values may equal -bound but must
    // stay below +bound.
    const float bound = 1.0f / std::sqrt(static_cast<float>(c.input_dim));
    for (const float v : values_of(layer.weight.data)) {
      EXPECT_GE(v, -bound);
      EXPECT_LT(v, bound);
    }
    // The next construction continues the sequence; the same seed starts it again.
    const DenseLayer next(c.input_dim, c.output_dim);
    EXPECT_NE(values_of(next.weight.data), values_of(layer.weight.data));
    set_seed(seed);
    const DenseLayer again(c.input_dim, c.output_dim);
    EXPECT_EQ(values_of(again.weight.data), values_of(layer.weight.data));
    EXPECT_EQ(values_of(again.bias.data), values_of(layer.bias.data));
  }
}

TEST(DenseLayer, ADrawOfZeroGivesExactlyTheLowerBound) {
  // An all-zero Mersenne Twister state yields zeros: every 24-bit draw is 0.
  std::string zero_state;
  for (int word = 0; word <= 624; ++word) zero_state += "0 ";
  std::istringstream state(zero_state);
  state >> velquor::nn::autograd::SharedRngLock().engine();
  ASSERT_FALSE(state.fail());
  Tensor weight({2}), bias({1});
  // A fan-in of 4 gives a bound of 1 / sqrt(4) = 0.5, so a zero draw maps to exactly -0.5 for both
  // weights and the bias.
  velquor::nn::layers::fan_in_uniform_init(4, weight, bias);
  EXPECT_EQ(values_of(weight.data), (std::vector<float>{-0.5f, -0.5f}));
  EXPECT_EQ(values_of(bias.data), (std::vector<float>{-0.5f}));
  set_seed(1);  // leave the shared engine in a usable state
}

// A layer without inputs has no fan-in to scale by: its bias starts at +0.0, its output is that
// bias, and it still takes one draw per bias element, so a layer made after it draws as it would
// after any other layer with three elements.
TEST(DenseLayer, ZeroInputsGiveAZeroBiasAndKeepTheLaterDrawsInPlace) {
  set_seed(5);
  const DenseLayer empty(0, 3);
  const DenseLayer next(4, 2);
  EXPECT_EQ(empty.weight.data.size(), 0);
  EXPECT_EQ(values_of(empty.bias.data), std::vector<float>(3, 0.0f));
  for (const float v : values_of(empty.bias.data)) EXPECT_FALSE(std::signbit(v));
  // The reference uses a fan-in of 4 for all 13 values, but only elements 3 onward are compared,
  // so the empty layer only has to take three outputs, whatever it makes of them.
  const std::vector<float> expected = reference_fan_in_init(5, 4, 3 + 8 + 2);
  EXPECT_EQ(values_of(next.weight.data),
            std::vector<float>(expected.begin() + 3, expected.begin() + 11));
  EXPECT_EQ(values_of(next.bias.data), std::vector<float>(expected.begin() + 11, expected.end()));

  CurrentRecordingTape recording;
  DenseLayer layer(0, 3);
  // An input of shape [2, 0] fits a layer with zero inputs, and the [2, 3] output is the zero bias
  // repeated for each row.
  Tensor x({2, 0});
  EXPECT_EQ(values_of(layer.forward(&x)->data), std::vector<float>(6, 0.0f));
}

TEST(DenseLayer, RefusesNegativeDimensions) {
  EXPECT_THROW(DenseLayer(-1, 3), std::invalid_argument);
  EXPECT_THROW(DenseLayer(3, -1), std::invalid_argument);
}

// y = x W + b and its gradients, against float64 loops.
TEST(DenseLayer, ForwardAndBackwardMatchAFloat64Reference) {
  constexpr int n = 6, in = 5, out = 3;
  CurrentRecordingTape recording;
  set_seed(17);
  DenseLayer layer(in, out);
  Tensor x({n, in}, true);
  fill_random(x.data, 2);

  Tensor* y = layer.forward(&x);
  ASSERT_EQ(y->shape, (Shape{n, out}));
  ASSERT_TRUE(y->requires_grad);
  // The tape's backward is called directly below rather than y->backward, so this filled gradient
  // is what flows back, not a seed of ones.
  fill_random(y->grad, 3);

  const std::vector<double> xs = values_in_double(x.data), w = values_in_double(layer.weight.data),
                            b = values_in_double(layer.bias.data), g = values_in_double(y->grad);
  std::vector<double> expected_y(n * out), gx(n * in, 0.0), gw(in * out, 0.0), gb(out, 0.0);
  // Reference: y[i][j] = b[j] + Σk x[i][k] W[k][j]; gb sums g over rows, gx = g Wᵀ and gw = xᵀ g,
  // all accumulated in double.
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < out; ++j) {
      double sum = b[j];
      for (int k = 0; k < in; ++k) sum += xs[i * in + k] * w[k * out + j];
      expected_y[i * out + j] = sum;
      gb[j] += g[i * out + j];
      for (int k = 0; k < in; ++k) {
        gx[i * in + k] += g[i * out + j] * w[k * out + j];
        gw[k * out + j] += xs[i * in + k] * g[i * out + j];
      }
    }
  }
  expect_close(y->data, expected_y, 1e-6, "output");

  recording.tape().backward();
  expect_close(x.grad, gx, 1e-6, "input gradient");
  expect_close(layer.weight.grad, gw, 1e-6, "weight gradient");
  expect_close(layer.bias.grad, gb, 1e-6, "bias gradient");
}

TEST(DenseLayer, PlacesAProductAndABiasAdditionRecordedOnlyWhileTheTapeRecords) {
  CurrentRecordingTape recording;
  DenseLayer layer(3, 2);
  Tensor x({4, 3});
  Tensor* y = layer.forward(&x);
  const auto& recorded = recording.tape().recorded_ops();
  // The order matters: the product has to come first, because the bias addition reads its output.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_NE(dynamic_cast<velquor::nn::autograd::ops::MatMulOp*>(recorded[0]), nullptr);
  EXPECT_NE(dynamic_cast<velquor::nn::autograd::ops::AddBiasOp*>(recorded[1]), nullptr);
  EXPECT_TRUE(y->requires_grad);  // the parameters require gradients

  NoGradGuard no_grad;
  no_grad.enter();
  Tensor* untracked = layer.forward(&x);
  no_grad.exit();
  EXPECT_FALSE(untracked->requires_grad);
  EXPECT_EQ(recorded.size(), 2u);
  // Under no_grad the two new ops still belong to the tape (4 in all) but are not recorded, and
  // since x is unchanged the untracked output equals the recorded one.
  EXPECT_EQ(recording.tape().owned_ops().size(), 4u);
  EXPECT_EQ(values_of(untracked->data), values_of(y->data));
}

TEST(DenseLayer, RefusesInputsItCannotReadBeforePlacingAnything) {
  CurrentRecordingTape recording;
  DenseLayer layer(3, 2);
  Tensor one_d({3}), narrow({4, 2}), wide({4, 4}), three_d({4, 3, 1});
  const struct {
    Tensor* input;
    const char* message;
  } refused[] = {
      {nullptr, "DenseLayer forward needs an input tensor"},
      {&one_d, "DenseLayer expects an input of shape [N, 3], got shape [3]"},
      {&narrow, "DenseLayer expects an input of shape [N, 3], got shape [4, 2]"},
      {&wide, "DenseLayer expects an input of shape [N, 3], got shape [4, 4]"},
      {&three_d, "DenseLayer expects an input of shape [N, 3], got shape [4, 3, 1]"},
  };
  for (const auto& c : refused) {
    try {
      layer.forward(c.input);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // Five refusals leave no owned op and no pooled tensor, so the shape check runs before anything
  // is allocated.
  EXPECT_TRUE(recording.tape().owned_ops().empty());
  EXPECT_EQ(recording.tape().pool_size(), 0u);
}

}  // namespace
