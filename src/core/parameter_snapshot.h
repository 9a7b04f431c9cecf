#pragma once
// ParameterSnapshot: a copy of the data of every tensor of a parameter list, by position, that
// can be written back later: the best weights of a training run with early stopping.

#include <vector>

#include "autograd/tensor.h"
#include "core/layer.h"

namespace velquor::nn::core {

class ParameterSnapshot {
 public:
  bool empty() const noexcept { return copies_.empty(); }

  // Replaces the snapshot by copies of the shapes and data of `params`.
  void capture(const ParameterList& params);
  // Writes every copy back into the tensor at the same position of `params` (which must be the
  // list captured), giving a tensor whose shape has changed since the copy's shape first. Only
  // data is written: gradients and flags stay as they are.
  void restore(const ParameterList& params) const;

 private:
  std::vector<autograd::Tensor> copies_;
};

}  // namespace velquor::nn::core
