#pragma once
// BatchNorm1dLayer: batch normalization over the features (columns) of 2-D batches
// [N, num_features] (BatchNorm1dOp), with a learned scale `weight` (all 1 at first) and shift
// `bias` (all 0), and the running statistics `running_mean` (all 0) and `running_var` (all 1),
// each [1, num_features]. Only weight and bias are parameters; all four are named parameters, so
// the running statistics go to weights files but never to optimizers.
//
// `momentum` and `eps` are copied into each operation when it is placed, and must then be
// finite, as at construction; the operation reads the layer's training flag on every run: batch
// statistics and running updates while training, the running statistics (unchanged, no
// gradient) in evaluation mode, also in replays.

#include "layers/weight_bias_layer.h"

namespace velquor::nn::layers {

class BatchNorm1dLayer final : public WeightBiasLayer {
 public:
  // Throws std::invalid_argument for a negative num_features and for an `eps` or `momentum`
  // that is NaN or infinite.
  BatchNorm1dLayer(int num_features, float eps, float momentum);

  // Throws std::invalid_argument, placing nothing, for a null input, one that is not
  // [N, num_features], or an `eps` or `momentum` set to NaN or infinity since construction.
  autograd::Tensor* forward(autograd::Tensor* input) override;
  // "bias", "running_mean", "running_var", "weight".
  core::NamedParameters named_parameters() override;

  autograd::Tensor running_mean;
  autograd::Tensor running_var;
  float momentum;
  float eps;

 private:
  void check_settings() const;
};

}  // namespace velquor::nn::layers
