#include "layers/activation_layers.h"

#include "autograd/ops/unary.h"
#include "layers/layer_support.h"

namespace velquor::nn::layers {

Tensor* ReLULayer::forward(Tensor* input) {
  Tensor& x = require_input(input, "ReLULayer");
  return apply_one_input_op<autograd::ops::ReLUOp>(x, x.shape);
}

Tensor* LeakyReLULayer::forward(Tensor* input) {
  Tensor& x = require_input(input, "LeakyReLULayer");
  return apply_one_input_op<autograd::ops::LeakyReLUOp>(x, x.shape, alpha);
}

}  // namespace velquor::nn::layers
