#pragma once
// ParameterSnapshot: a copy of the data of every tensor of a list, by position, that can be
// written back later: the best model of a training run with early stopping.

#include <vector>

#include "autograd/tensor.h"
#include "core/layer.h"

namespace velquor::nn::core {

class ParameterSnapshot {
 public:
  bool empty() const noexcept { return copies_.empty(); }

  // Replaces the snapshot by copies of the shapes and data of `tensors`.
  void capture(const ParameterList& tensors);
  // Writes every copy back into the tensor at the same position of `tensors` (which must be the
  // list captured), giving a tensor whose shape has changed since the copy's shape first. Only
  // data is written: gradients and flags stay as they are.
  void restore(const ParameterList& tensors) const;

 private:
  std::vector<autograd::Tensor> copies_;
};

// What a snapshot of `model` must hold for a restore to give back the model as it was: its
// parameter list `params`, then every other tensor of its named parameters (running statistics),
// each tensor once.
ParameterList snapshot_tensors(Layer& model, const ParameterList& params);

}  // namespace velquor::nn::core
