/*
 * Forward of FlattenLayer: one FlattenOp whose output keeps the first dimension and joins all the
 * others.
 */
#include "layers/flatten_layer.h"

#include "autograd/ops/unary.h"
#include "layers/layer_support.h"

namespace velquor::nn::layers {

Tensor* FlattenLayer::forward(Tensor* input) {
  Tensor& x = require_input(input, "FlattenLayer");
  using autograd::ops::FlattenOp;
  // A 0-D input has no first dimension to keep, so it is given the fixed shape [1, 0] instead of
  // reading shape[0].
  if (x.shape.empty()) return apply_one_input_op<FlattenOp>(x, Dims{1, 0});
  return apply_one_input_op<FlattenOp>(x,
                                       Dims{x.shape[0], autograd::ops::flattened_columns(x.shape)});
}

}  // namespace velquor::nn::layers
