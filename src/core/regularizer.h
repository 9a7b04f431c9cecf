#pragma once
// Regularizer: a penalty over a parameter list. `apply` adds the penalty's derivative into the
// gradients of the tensors it concerns and returns the penalty, which the caller adds to the
// loss. L2Regularizer penalises (l2 / 2) * sum of squares of every tensor that requires
// gradients and carries the weight-decay flag (the weight matrices of dense layers).
//
// The tensors handed to `apply` are not kept beyond the call.

#include <vector>

#include "autograd/tensor.h"

namespace velquor::nn::core {

class Regularizer {
 public:
  Regularizer() = default;
  Regularizer(const Regularizer&) = delete;
  Regularizer& operator=(const Regularizer&) = delete;
  virtual ~Regularizer() = default;

  virtual float apply(const std::vector<autograd::Tensor*>& parameters) = 0;
};

class L2Regularizer final : public Regularizer {
 public:
  // Throws std::invalid_argument for an `l2` that is NaN or infinite.
  explicit L2Regularizer(float l2);

  // Walks the list in order; a tensor listed twice is penalised twice. Throws, before changing
  // anything, std::invalid_argument for a null entry and std::runtime_error for a penalised
  // tensor whose gradient does not hold as many elements as its data.
  float apply(const std::vector<autograd::Tensor*>& parameters) override;

  float l2() const noexcept { return l2_; }

 private:
  const float l2_;
};

}  // namespace velquor::nn::core
