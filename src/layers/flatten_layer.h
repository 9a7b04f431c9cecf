#pragma once
// FlattenLayer: turns a batch of any rank into a 2-D batch [N, the rest] (FlattenOp); a 2-D
// input keeps its shape. No parameters.

#include "core/layer.h"

namespace velquor::nn::layers {

class FlattenLayer final : public core::Layer {
 public:
  // Throws std::invalid_argument for a null input, placing nothing. A 0-D input gives [1, 0].
  autograd::Tensor* forward(autograd::Tensor* input) override;
};

}  // namespace velquor::nn::layers
