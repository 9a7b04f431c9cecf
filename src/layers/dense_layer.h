#pragma once
// DenseLayer: the fully connected layer, y = x * weight + bias for a batch x of shape
// [N, input_dim].
//
// `weight` is [input_dim, output_dim] (row-major, input row i and output column j at
// i * output_dim + j) and is the one tensor that carries the weight-decay flag; `bias` is
// [output_dim]. Both are drawn by `fan_in_uniform_init` at fan-in input_dim on construction; a
// layer without inputs (input_dim 0) starts with a zero bias.
// `forward` places a MatMulOp and then an AddBiasOp on the current tape.

#include "layers/weight_bias_layer.h"

namespace velquor::nn::layers {

class DenseLayer final : public WeightBiasLayer {
 public:
  // Throws std::invalid_argument for a negative dimension.
  DenseLayer(int input_dim, int output_dim);

  // Throws std::invalid_argument, placing nothing, unless `input` is a 2-D [N, input_dim] tensor.
  autograd::Tensor* forward(autograd::Tensor* input) override;
};

}  // namespace velquor::nn::layers
