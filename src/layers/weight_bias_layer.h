#pragma once
// WeightBiasLayer: the part shared by the layers whose trainable tensors are a weight and a bias
// (dense, convolution, batch normalization). Both tensors are plain members that live as long as
// the layer; what `parameters` and `named_parameters` hand out points at them.

#include "core/layer.h"

namespace velquor::nn::layers {

class WeightBiasLayer : public core::Layer {
 public:
  struct Shapes {
    autograd::Shape weight;
    autograd::Shape bias;
  };

  // {&weight, &bias}.
  core::ParameterList parameters() override;
  // "bias" -> &bias, "weight" -> &weight.
  core::NamedParameters named_parameters() override;

  autograd::Tensor weight;
  autograd::Tensor bias;

 protected:
  // Both tensors zero-filled and requiring gradients; only the weight may carry the decay flag.
  WeightBiasLayer(const Shapes& shapes, bool weight_decay);
};

}  // namespace velquor::nn::layers
