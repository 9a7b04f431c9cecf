#include "layers/dense_layer.h"

#include <stdexcept>
#include <string>

#include "autograd/ops/matrix.h"
#include "layers/fan_in_uniform_init.h"
#include "layers/layer_support.h"

namespace velquor::nn::layers {
namespace {

autograd::Tensor weight_for(int input_dim, int output_dim) {
  if (input_dim < 0 || output_dim < 0) throw std::invalid_argument("DenseLayer dimensions must not be negative");
  return autograd::Tensor({input_dim, output_dim}, true, true);
}

}  // namespace

DenseLayer::DenseLayer(int input_dim, int output_dim)
    : WeightBiasLayer(weight_for(input_dim, output_dim), autograd::Tensor({output_dim}, true)) {
  fan_in_uniform_init(input_dim, weight, bias);
}

Tensor* DenseLayer::forward(Tensor* input) {
  Tensor& x = require_input(input, "DenseLayer");
  const std::int64_t input_dim = weight.shape[0];
  if (x.shape.size() != 2 || x.shape[1] != input_dim) {
    throw std::invalid_argument("DenseLayer expects an input of shape [N, " + std::to_string(input_dim) + "]");
  }
  Tape* const tape = Tape::current();
  Tensor* const product = tape->alloc_output(Dims{x.shape[0], weight.shape[1]},
                                             x.requires_grad || weight.requires_grad, {&x});
  tape->make_op<autograd::ops::MatMulOp>(&x, &weight, product)->forward();
  Tensor* const out = tape->alloc_output(product->shape, product->requires_grad || bias.requires_grad,
                                         {product, &x});
  tape->make_op<autograd::ops::AddBiasOp>(product, &bias, out)->forward();
  return out;
}

}  // namespace velquor::nn::layers
