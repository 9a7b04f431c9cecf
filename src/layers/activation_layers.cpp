/*
 * Forwards of the two rectifier layers. Each checks its input, then places one element-wise
 * operation on the current tape through apply_one_input_op, with the input's shape as the output
 * shape.
 */
#include "layers/activation_layers.h"

#include "autograd/ops/unary.h"
#include "core/checked_setting.h"
#include "layers/layer_support.h"

namespace velquor::nn::layers {
namespace {

float checked_slope(float alpha) { return core::finite_setting(alpha, "LeakyReLULayer", "alpha"); }

}  // namespace

Tensor* ReLULayer::forward(Tensor* input) {
  Tensor& x = require_input(input, "ReLULayer");
  return apply_one_input_op<autograd::ops::ReLUOp>(x, x.shape);
}

LeakyReLULayer::LeakyReLULayer(float alpha_in) : alpha(checked_slope(alpha_in)) {}

Tensor* LeakyReLULayer::forward(Tensor* input) {
  Tensor& x = require_input(input, "LeakyReLULayer");
  // The slope is checked again here, not only at construction, because `alpha` is a public field
  // that may have changed since; the checked value is the one the operation copies.
  return apply_one_input_op<autograd::ops::LeakyReLUOp>(x, x.shape, checked_slope(alpha));
}

}  // namespace velquor::nn::layers
