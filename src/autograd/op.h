#pragma once
// Op: the interface of a differentiable operation.
//
// An operation knows its input and output tensors through non-owning pointers. `forward` makes
// the output hold the result for the inputs' current shapes and values; `backward` adds the
// output gradient's contribution into the gradient of every input that requires one. Operations
// made by the engine live in a tape's arena (see NOTE [ Arena lifetime ] in tape.h) and are
// destroyed in place, never deleted through a pointer.
//
// Every `forward` follows the output rule: derive the output shape from the inputs again on each
// run, resize the output only when that shape changed (a fresh, uninitialised buffer; the gradient
// re-sized by `ensure_grad` when the output requires one), then write every output element.
// Every `backward` follows the gradient rule: accumulate, never assign, and touch an input's
// gradient only when that input requires gradients.

namespace velquor::nn::autograd {

class Op {
 public:
  Op() = default;
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;
  virtual ~Op() = default;

  virtual void forward() = 0;
  virtual void backward() = 0;
};

}  // namespace velquor::nn::autograd
