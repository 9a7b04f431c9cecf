// The parameter-free layers: ReLULayer, LeakyReLULayer, FlattenLayer and DropoutLayer's common
// behaviour. Dropout's mask has tests of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/current_tape.h"
#include "layers/activation_layers.h"
#include "layers/dense_layer.h"
#include "layers/dropout_layer.h"
#include "layers/flatten_layer.h"
#include "test_support.h"

namespace {

using velquor::nn::autograd::NoGradGuard;
using velquor::nn::autograd::Shape;
using velquor::nn::autograd::Tensor;
using velquor::nn::core::Layer;
using velquor::nn::layers::DropoutLayer;
using velquor::nn::layers::FlattenLayer;
using velquor::nn::layers::LeakyReLULayer;
using velquor::nn::layers::ReLULayer;
using velquor::nn::test::CurrentRecordingTape;
using velquor::nn::test::expect_close;
using velquor::nn::test::fill_random;
using velquor::nn::test::values_in_double;
using velquor::nn::test::values_of;

// Forward and backward of an element-wise layer against float64 references of the value and of
// the local slope. The inputs stay away from 0, where the rectifiers have their kink.
TEST(ElementwiseLayers, MatchFloat64References) {
  // Each case supplies a layer maker and float64 functions for the expected value and the local
  // slope, so one loop checks all three layers.
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Layer>()> make;
    std::function<double(double)> value;
    std::function<double(double)> slope;
  };
  // The float slope widened to double, so the reference uses exactly the value the layer stores
  // rather than 0.01 in double.
  const double alpha = static_cast<double>(0.01f);
  const Case cases[] = {
      {"ReLU", [] { return std::make_unique<ReLULayer>(); },
       [](double v) { return v > 0 ? v : 0.0; }, [](double v) { return v > 0 ? 1.0 : 0.0; }},
      {"LeakyReLU", [] { return std::make_unique<LeakyReLULayer>(0.01f); },
       [alpha](double v) { return v > 0 ? v : alpha * v; },
       [alpha](double v) { return v > 0 ? 1.0 : alpha; }},
      {"Dropout in evaluation mode",
       [] {
         // Evaluation mode is set before the forward, so dropout passes values through with a
         // slope of 1.
         auto layer = std::make_unique<DropoutLayer>(0.5f);
         layer->eval();
         return layer;
       },
       [](double v) { return v; }, [](double) { return 1.0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurrentRecordingTape recording;
    const std::unique_ptr<Layer> layer = c.make();
    Tensor x({3, 4, 5}, true);
    fill_random(x.data, 7);
    // Values within 0.05 of zero are moved to 0.5, keeping every input clear of the kink, where
    // the slope is ambiguous.
    for (std::int64_t i = 0; i < x.data.size(); ++i) {
      float& v = x.data.data()[i];
      if (std::abs(v) < 0.05f) v = 0.5f;
    }
    Tensor* y = layer->forward(&x);
    ASSERT_EQ(y->shape, x.shape);
    fill_random(y->grad, 8);
    x.grad.fill(0.25f);  // gradients accumulate onto what is there
    recording.tape().backward();

    std::vector<double> expected_y, expected_gx;
    const std::vector<double> xs = values_in_double(x.data), g = values_in_double(y->grad);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      expected_y.push_back(c.value(xs[i]));
      // The expected gradient is the preset 0.25 plus the slope times the upstream gradient; for
      // example, x = -2 under LeakyReLU with an upstream 1 gives about 0.26.
      expected_gx.push_back(0.25 + c.slope(xs[i]) * g[i]);
    }
    expect_close(y->data, expected_y, 1e-7, "output");
    expect_close(x.grad, expected_gx, 1e-7, "input gradient");
  }
}

TEST(FlattenLayer, KeepsTheBatchAndJoinsTheRest) {
  struct Case {
    Shape in, out;
  };
  // Covers a 3-D input, a 2-D input kept as it is, a 1-D input that gains a column dimension of 1,
  // and the 0-D case.
  for (const Case& c :
       {Case{{2, 3, 4}, {2, 12}}, Case{{5, 7}, {5, 7}}, Case{{4}, {4, 1}}, Case{{}, {1, 0}}}) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    CurrentRecordingTape recording;
    FlattenLayer layer;
    Tensor x(c.in, true);
    fill_random(x.data, 3);
    Tensor* y = layer.forward(&x);
    EXPECT_EQ(y->shape, c.out);
    // Values and gradients pass through unchanged in storage order; only the shape differs.
    EXPECT_EQ(values_of(y->data), values_of(x.data));
    fill_random(y->grad, 4);
    recording.tape().backward();
    EXPECT_EQ(values_of(x.grad), values_of(y->grad));
  }
}

TEST(ParameterFreeLayers, RefuseANullInputAndHaveNoParameters) {
  CurrentRecordingTape recording;
  ReLULayer relu;
  LeakyReLULayer leaky(0.1f);
  DropoutLayer dropout(0.5f);
  FlattenLayer flatten;
  // Every layer must refuse a null input before anything reaches the tape, which the two empty
  // checks after the loop confirm.
  for (Layer* layer : std::initializer_list<Layer*>{&relu, &leaky, &dropout, &flatten}) {
    EXPECT_THROW(layer->forward(nullptr), std::invalid_argument);
    EXPECT_TRUE(layer->parameters().empty());
    EXPECT_TRUE(layer->named_parameters().empty());
  }
  EXPECT_TRUE(recording.tape().owned_ops().empty());
  EXPECT_EQ(recording.tape().pool_size(), 0u);
}

TEST(ParameterFreeLayers, RecordOnlyWhileTheTapeRecordsAndTrackOnlyWhatTheInputTracks) {
  CurrentRecordingTape recording;
  ReLULayer relu;
  Tensor tracked({2, 2}, true), constant({2, 2});

  EXPECT_TRUE(relu.forward(&tracked)->requires_grad);
  EXPECT_FALSE(relu.forward(&constant)->requires_grad);  // recorded all the same
  // Both calls are recorded while the tape records, whether or not the input tracks gradients.
  EXPECT_EQ(recording.tape().recorded_ops().size(), 2u);

  NoGradGuard no_grad;
  // Inside the guard the output does not track gradients even for a tracked input, and the
  // operation is owned by the tape but not recorded: 2 recorded, 3 owned.
  no_grad.enter();
  EXPECT_FALSE(relu.forward(&tracked)->requires_grad);
  no_grad.exit();
  EXPECT_EQ(recording.tape().recorded_ops().size(), 2u);
  EXPECT_EQ(recording.tape().owned_ops().size(), 3u);
}

// An input handed out by the tape before its last reset is still one of the tensors it will hand
// out next; a layer must pass it over instead of writing its output into it.
TEST(Layers, NeverTakeAStalePoolInputAsTheirOutput) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Layer>()> make;
  };
  const Case cases[] = {
      {"ReLU", [] { return std::make_unique<ReLULayer>(); }},
      {"Flatten", [] { return std::make_unique<FlattenLayer>(); }},
      {"Dropout", [] { return std::make_unique<DropoutLayer>(0.5f); }},
      {"Dense", [] { return std::make_unique<velquor::nn::layers::DenseLayer>(3, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurrentRecordingTape recording;
    const std::unique_ptr<Layer> layer = c.make();
    // A pool tensor taken before the reset may be handed out again after it; [4, 3] also fits the
    // input width of DenseLayer(3, 3).
    Tensor* stale = recording.tape().alloc_tensor({4, 3}, false);
    fill_random(stale->data, 21);
    const std::vector<float> before = values_of(stale->data);
    recording.tape().reset();
    Tensor* out = layer->forward(stale);
    EXPECT_NE(out, stale);
    // The stale input's data must be unchanged, which shows the output was written elsewhere.
    EXPECT_EQ(values_of(stale->data), before);
  }
}

TEST(LeakyReLULayer, CopiesItsSlopeWhenItPlacesTheOperation) {
  CurrentRecordingTape recording;
  LeakyReLULayer layer(0.5f);
  Tensor x({1}, true);
  x.data.fill(-2.0f);
  Tensor* y = layer.forward(&x);
  // Changing alpha after placement must not affect the replay: the operation kept 0.5, so -2 gives
  // -1 rather than -0.5.
  layer.alpha = 0.25f;
  recording.tape().replay();
  EXPECT_EQ(values_of(y->data), std::vector<float>{-1.0f});
}

}  // namespace
