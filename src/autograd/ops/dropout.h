#pragma once
// DropoutOp: zeroes each input element with probability p and scales the kept ones by 1/(1 - p)
// in training mode; copies the input in evaluation mode.
//
// The mode is read through a pointer to the owning layer's training flag on every forward and
// backward, so a recorded tape follows the layer's current mode on every replay. The mask comes
// from two `thread_rand()` values per element (random.h): after `set_seed`, the masks drawn in
// the seeding thread repeat. The operation owns its mask; the layer behind the flag must
// outlive it.

#include "autograd/float_buffer.h"
#include "autograd/op.h"
#include "autograd/tensor.h"

namespace velquor::nn::autograd::ops {

struct DropoutOp final : Op {
  DropoutOp(Tensor* x_in, Tensor* out_in, float p_in, const bool* training_in)
      : x(x_in), out(out_in), p(p_in), training(training_in) {}
  void forward() override;
  // Throws std::runtime_error in training mode when the last forward drew no mask for an input
  // of this size (the layer was switched to training mode in between).
  void backward() override;

  Tensor* x;
  Tensor* out;
  float p;
  const bool* training;
  // Per element 0 or 1/(1 - p), drawn by the last training-mode forward.
  FloatBuffer mask;
};

}  // namespace velquor::nn::autograd::ops
