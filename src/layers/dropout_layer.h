#pragma once
// DropoutLayer: zeroes input elements with probability `p` in training mode, scaling the kept
// ones by 1/(1 - p); copies its input in evaluation mode (DropoutOp). `p` is copied into each
// operation when it is placed; the mode is read through the layer's flag on every run, so
// train()/eval() also switch what replays of already recorded tapes do.

#include "core/layer.h"

namespace velquor::nn::layers {

class DropoutLayer final : public core::Layer {
 public:
  // Throws std::invalid_argument unless 0 <= p < 1.
  explicit DropoutLayer(float p_in);
  // Throws std::invalid_argument for a null input, placing nothing.
  autograd::Tensor* forward(autograd::Tensor* input) override;

  float p;
};

}  // namespace velquor::nn::layers
