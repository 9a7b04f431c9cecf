#pragma once
// The rectifier layers: ReLULayer (ReLUOp) and LeakyReLULayer (LeakyReLUOp with the stored slope
// `alpha`, applied to inputs that are not positive). Both keep the input's shape and have no
// parameters; `alpha` is copied into each operation when it is placed, and must then be finite,
// as at construction.

#include "core/layer.h"

namespace velquor::nn::layers {

class ReLULayer final : public core::Layer {
 public:
  // Throws std::invalid_argument for a null input, placing nothing.
  autograd::Tensor* forward(autograd::Tensor* input) override;
};

class LeakyReLULayer final : public core::Layer {
 public:
  // Throws std::invalid_argument for an `alpha` that is NaN or infinite.
  explicit LeakyReLULayer(float alpha_in);
  // Throws std::invalid_argument, placing nothing, for a null input or an `alpha` that has been
  // set to NaN or infinity since.
  autograd::Tensor* forward(autograd::Tensor* input) override;

  float alpha;
};

}  // namespace velquor::nn::layers
