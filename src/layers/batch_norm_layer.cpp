/*
 * Builds and runs batch normalization over the columns of [N, num_features] batches. The
 * constructor gives the shared base two [1, num_features] shapes, checks eps and momentum, and
 * sets the scale and the running variance to 1. forward checks both settings again, then places
 * one BatchNorm1dOp; that operation gets the running statistics by pointer and reads the layer's
 * training flag. named_parameters adds the running statistics to the base's two names.
 */
#include "layers/batch_norm_layer.h"

#include <stdexcept>

#include "autograd/ops/batch_norm.h"
#include "core/checked_setting.h"
#include "layers/layer_support.h"

namespace velquor::nn::layers {
namespace {

// Checked before any tensor is made.
WeightBiasLayer::Shapes feature_shapes(int num_features) {
  // Refused here because the shapes are built from num_features before any member tensor exists; 0
  // is accepted and gives [1, 0] tensors.
  if (num_features < 0)
    throw std::invalid_argument("BatchNorm1dLayer num_features must not be negative");
  return {{1, num_features}, {1, num_features}};
}

}  // namespace

BatchNorm1dLayer::BatchNorm1dLayer(int num_features, float eps_in, float momentum_in)
    : WeightBiasLayer(feature_shapes(num_features), false),
      running_mean({1, num_features}),
      running_var({1, num_features}),
      momentum(momentum_in),
      eps(eps_in) {
  // Runs after the members are set, since it reads the stored eps and momentum; the fills come
  // after it, so bias and running_mean stay zero while the scale and the variance start at 1.
  check_settings();
  weight.data.fill(1.0f);
  running_var.data.fill(1.0f);
}

Tensor* BatchNorm1dLayer::forward(Tensor* input) {
  Tensor& x = require_rows(input, weight.shape[1], "BatchNorm1dLayer");
  check_settings();
  Tape* const tape = Tape::current();
  // The output tracks gradients if the input or either parameter does; the running statistics take
  // no part in that choice.
  Tensor* const out = tape->alloc_output(
      x.shape, x.requires_grad || weight.requires_grad || bias.requires_grad, {&x});
  tape->make_op<autograd::ops::BatchNorm1dOp>(&x, &weight, &bias, out, &running_mean, &running_var,
                                              momentum, eps, training_flag())
      ->forward();
  return out;
}

void BatchNorm1dLayer::check_settings() const {
  core::finite_setting(eps, "BatchNorm1dLayer", "eps");
  core::finite_setting(momentum, "BatchNorm1dLayer", "momentum");
}

// The base's "weight" and "bias" come first; the running statistics are added only here, so they
// reach weights files but not the base's parameters() list.
core::NamedParameters BatchNorm1dLayer::named_parameters() {
  core::NamedParameters named = WeightBiasLayer::named_parameters();
  named.emplace("running_mean", &running_mean);
  named.emplace("running_var", &running_var);
  return named;
}

}  // namespace velquor::nn::layers
