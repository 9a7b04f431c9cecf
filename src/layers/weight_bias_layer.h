#pragma once
// WeightBiasLayer: the part shared by the layers whose trainable tensors are a weight and a bias
// (dense, convolution, batch normalization). Both tensors are plain members that live as long as
// the layer; what `parameters` and `named_parameters` hand out points at them.

#include "core/layer.h"

namespace velquor::nn::layers {

class WeightBiasLayer : public core::Layer {
 public:
  // {&weight, &bias}.
  core::ParameterList parameters() override;
  // "bias" -> &bias, "weight" -> &weight.
  core::NamedParameters named_parameters() override;

  autograd::Tensor weight;
  autograd::Tensor bias;

 protected:
  WeightBiasLayer(autograd::Tensor weight_in, autograd::Tensor bias_in);
};

}  // namespace velquor::nn::layers
