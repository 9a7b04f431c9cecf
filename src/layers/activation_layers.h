#pragma once
// The rectifier layers: ReLULayer (ReLUOp) and LeakyReLULayer (LeakyReLUOp with the stored slope
// `alpha`, applied to inputs that are not positive). Both keep the input's shape and have no
// parameters; `alpha` is copied into each operation when it is placed.

#include "core/layer.h"

namespace velquor::nn::layers {

class ReLULayer final : public core::Layer {
 public:
  // Throws std::invalid_argument for a null input, placing nothing.
  autograd::Tensor* forward(autograd::Tensor* input) override;
};

class LeakyReLULayer final : public core::Layer {
 public:
  explicit LeakyReLULayer(float alpha_in) : alpha(alpha_in) {}
  // Throws std::invalid_argument for a null input, placing nothing.
  autograd::Tensor* forward(autograd::Tensor* input) override;

  float alpha;
};

}  // namespace velquor::nn::layers
