/*
 * Constructs and runs DropoutLayer. The probability is range-checked at construction, and forward
 * places one DropoutOp that copies p and reads the training flag.
 */
#include "layers/dropout_layer.h"

#include <stdexcept>

#include "autograd/ops/dropout.h"
#include "layers/layer_support.h"

namespace velquor::nn::layers {

DropoutLayer::DropoutLayer(float p_in) : p(p_in) {
  // Written as a negated range test, so a NaN p, which fails both comparisons, is refused too.
  if (!(p >= 0.0f && p < 1.0f))
    throw std::invalid_argument("DropoutLayer probability must lie in [0, 1)");
}

Tensor* DropoutLayer::forward(Tensor* input) {
  Tensor& x = require_input(input, "DropoutLayer");
  return apply_one_input_op<autograd::ops::DropoutOp>(x, x.shape, p, training_flag());
}

}  // namespace velquor::nn::layers
