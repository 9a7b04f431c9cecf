/*
 * Builds and runs the fully connected layer. The constructor fixes an [input_dim, output_dim]
 * weight that carries the decay flag and an [output_dim] bias, and draws both at fan-in input_dim.
 * forward places a matrix product and then a bias addition on the current tape.
 */
#include "layers/dense_layer.h"

#include <stdexcept>

#include "autograd/ops/matrix.h"
#include "layers/fan_in_uniform_init.h"
#include "layers/layer_support.h"

namespace velquor::nn::layers {
namespace {

// Checked before any tensor is made, so that the message names the layer.
WeightBiasLayer::Shapes dense_shapes(int input_dim, int output_dim) {
  // Zero is allowed: an input_dim of 0 leads to zero-valued draws in fan_in_uniform_init.
  if (input_dim < 0 || output_dim < 0)
    throw std::invalid_argument("DenseLayer dimensions must not be negative");
  return {{input_dim, output_dim}, {output_dim}};
}

}  // namespace

DenseLayer::DenseLayer(int input_dim, int output_dim)
    : WeightBiasLayer(dense_shapes(input_dim, output_dim), true) {
  fan_in_uniform_init(input_dim, weight, bias);
}

Tensor* DenseLayer::forward(Tensor* input) {
  // The input's column count must equal weight's row count, which is input_dim.
  Tensor& x = require_rows(input, weight.shape[0], "DenseLayer");
  Tape* const tape = Tape::current();
  Tensor* const product = tape->alloc_output(Dims{x.shape[0], weight.shape[1]},
                                             x.requires_grad || weight.requires_grad, {&x});
  tape->make_op<autograd::ops::MatMulOp>(&x, &weight, product)->forward();
  // Both the intermediate product and the original input are listed, so the tape takes neither as
  // the bias output; this output tracks gradients if the product or the bias does.
  Tensor* const out = tape->alloc_output(
      product->shape, product->requires_grad || bias.requires_grad, {product, &x});
  tape->make_op<autograd::ops::AddBiasOp>(product, &bias, out)->forward();
  return out;
}

}  // namespace velquor::nn::layers
