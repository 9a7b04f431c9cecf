/*
 * Tests BatchNorm1dLayer's defaults, its parameter lists, how it checks input, how a training
 * forward matches a float64 reference, and how replaying the recorded tape follows later eval()
 * and train() calls. Each test that drives forward sets up a CurrentRecordingTape, so the ops the
 * layer places can be inspected or replayed. The running statistics live in the layer, so a replay
 * reads and updates them in whatever mode the layer is in at replay time.
 */
#include "layers/batch_norm_layer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "float64_references.h"
#include "reference_check.h"
#include "test_support.h"

namespace {

using velquor::nn::autograd::Shape;
using velquor::nn::autograd::Tensor;
using velquor::nn::core::ParameterList;
using velquor::nn::layers::BatchNorm1dLayer;
using namespace velquor::nn::test;

TEST(BatchNorm1dLayer, StartsAsTheIdentityWithNeutralRunningStatistics) {
  // Arguments are feature count, eps and momentum, matching the later checks of layer.eps and
  // layer.momentum.
  BatchNorm1dLayer layer(4, 1e-5f, 0.1f);
  for (const Tensor* t : {&layer.weight, &layer.bias, &layer.running_mean, &layer.running_var}) {
    EXPECT_EQ(t->shape, (Shape{1, 4}));
    // None of the four per-feature tensors takes weight decay.
    EXPECT_FALSE(t->decay);
  }
  EXPECT_EQ(values_of(layer.weight.data), std::vector<float>(4, 1.0f));
  EXPECT_EQ(values_of(layer.bias.data), std::vector<float>(4, 0.0f));
  EXPECT_EQ(values_of(layer.running_mean.data), std::vector<float>(4, 0.0f));
  // With weight 1, bias 0, running mean 0 and running variance 1, an evaluation forward before any
  // training only divides by sqrt(1 + eps).
  EXPECT_EQ(values_of(layer.running_var.data), std::vector<float>(4, 1.0f));
  EXPECT_TRUE(layer.weight.requires_grad && layer.bias.requires_grad);
  EXPECT_FALSE(layer.running_mean.requires_grad || layer.running_var.requires_grad);
  EXPECT_EQ(layer.momentum, 0.1f);
  EXPECT_EQ(layer.eps, 1e-5f);

  // parameters() holds just the trainable pair, weight before bias, while named_parameters() also
  // reaches the running statistics.
  EXPECT_EQ(layer.parameters(), (ParameterList{&layer.weight, &layer.bias}));
  EXPECT_EQ(keys_of(layer.named_parameters()),
            (std::vector<std::string>{"bias", "running_mean", "running_var", "weight"}));
  EXPECT_EQ(layer.named_parameters().at("running_var"), &layer.running_var);
  // A negative feature count is refused when the layer is built.
  EXPECT_THROW(BatchNorm1dLayer(-1, 1e-5f, 0.1f), std::invalid_argument);
}

TEST(BatchNorm1dLayer, RefusesInputsThatAreNotBatchesOfItsFeaturesBeforePlacingAnything) {
  CurrentRecordingTape recording;
  BatchNorm1dLayer layer(3, 1e-5f, 0.1f);
  Tensor wide({4, 4}), flat({12}), cube({4, 3, 1}), no_shape(Shape{});
  // Covers a null input, a wrong feature count, a 1-D input, a 3-D input and a zero-rank input.
  for (Tensor* input : {static_cast<Tensor*>(nullptr), &wide, &flat, &cube, &no_shape}) {
    EXPECT_THROW(layer.forward(input), std::invalid_argument);
  }
  // Every refusal comes before the layer places an op, so the tape stays empty after all five.
  EXPECT_TRUE(recording.tape().owned_ops().empty());
}

TEST(BatchNorm1dLayer, TrainingMatchesAFloat64Reference) {
  CurrentRecordingTape recording;
  BatchNorm1dLayer layer(5, 1e-3f, 0.1f);
  fill_random(layer.weight.data, 2, 0.5f, 1.5f);
  fill_random(layer.bias.data, 3);
  Tensor x({6, 5}, true);
  fill_random(x.data, 4, -2.0f, 3.0f);
  Tensor* out = layer.forward(&x);
  ASSERT_EQ(out->shape, x.shape);
  // The layer's forward is the first recorded op; it is checked against the float64 reference for
  // a 6 x 5 batch with the layer's eps, to 1e-4.
  expect_matches_reference(
      *recording.tape().recorded_ops()[0], {&x, &layer.weight, &layer.bias}, *out,
      [&](const std::vector<Values>& in) {
        return batch_norm_reference(in[0], in[1], in[2], 6, 5, static_cast<double>(layer.eps));
      },
      1e-4);
}

// A graph traced in training mode and replayed after eval() normalises with the running
// statistics and leaves them alone; train() brings the batch statistics back.
TEST(BatchNorm1dLayer, ReplaysFollowTheModeSwitchedAfterTheTrace) {
  CurrentRecordingTape recording;
  BatchNorm1dLayer layer(3, 1e-5f, 0.5f);
  Tensor x({4, 3});
  fill_random(x.data, 9, -1.0f, 2.0f);
  // Tracing runs in training mode; with momentum 0.5 the running mean moves halfway from 0 toward
  // the batch mean.
  Tensor* out = layer.forward(&x);
  const std::vector<float> mean = values_of(layer.running_mean.data),
                           var = values_of(layer.running_var.data);
  EXPECT_NE(mean, std::vector<float>(3, 0.0f));

  layer.eval();
  // The replayed op reads the mode now set on the layer, so this pass normalises with the stored
  // statistics.
  recording.tape().replay();
  EXPECT_EQ(values_of(layer.running_mean.data), mean);
  EXPECT_EQ(values_of(layer.running_var.data), var);
  // The stored float statistics, widened to double, are given to the reference as fixed mean and
  // variance.
  const Values mean_d(mean.begin(), mean.end()), var_d(var.begin(), var.end());
  expect_close(out->data,
               batch_norm_reference(values_in_double(x.data), values_in_double(layer.weight.data),
                                    values_in_double(layer.bias.data), 4, 3,
                                    static_cast<double>(layer.eps), &mean_d, &var_d),
               1e-5, "evaluation output");

  layer.train(true);
  recording.tape().replay();
  // A second training pass on the same input moves the mean on, for example from 0.5 m to 0.75 m
  // for a batch mean m, so it differs from the saved value.
  EXPECT_NE(values_of(layer.running_mean.data), mean);
}

}  // namespace
