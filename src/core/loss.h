#pragma once
// Loss: a training objective bound to a predictions tensor and a targets tensor. `forward` binds
// both and returns the value; `compute_grad` adds the value's derivative with respect to the
// predictions into their gradient; `backward` does that and walks the calling thread's current
// tape. MSELoss is the mean squared error over all elements; SoftmaxCrossEntropyLoss reads the
// predictions as rows of logits (first dimension: rows, second: classes) and the targets as rows
// of one-hot or probability vectors, and divides by the number of rows.
//
// A loss never owns the tensors it is bound to: the pointers stay as the last `forward` left them.
// Whoever binds tensors owned elsewhere keeps them alive through `hold_owner` (see NOTE [ Loss
// owners ]). Losses themselves are shared (Python objects, the compiled training loop).

#include <vector>

#include "autograd/held_owners.h"
#include "autograd/tensor.h"

namespace velquor::nn::core {

// NOTE [ Loss owners ]
// `compute_grad` and `backward` may run long after `forward` bound the tensors. The owners given
// to `hold_owner` after a successful `forward` are kept until the next successful `forward` or
// the loss's destruction, and then handed back in one batch; a `forward` that throws keeps the
// previous binding together with its owners.

class Loss {
 public:
  Loss() = default;
  Loss(const Loss&) = delete;
  Loss& operator=(const Loss&) = delete;
  virtual ~Loss() = default;

  // Binds both tensors and returns `compute_loss()`. Throws std::invalid_argument for a null
  // tensor and whatever `compute_loss` throws for the pair; the previous binding then stays.
  virtual float forward(autograd::Tensor* predictions, autograd::Tensor* targets);
  // The value for the bound tensors' current contents; changes no tensor. Throws
  // std::runtime_error before any `forward` and std::invalid_argument for tensors the loss
  // cannot pair (see each loss).
  virtual float compute_loss() const = 0;
  // When the predictions require gradients, adds the value's derivative into their gradient
  // (never clearing it first); otherwise does nothing. Throws as `compute_loss` does, and
  // std::runtime_error for a gradient that does not hold as many elements as the data.
  virtual void compute_grad() = 0;

  // `compute_grad`, then the backward walk of the calling thread's current tape (created if the
  // thread has none) and, unless `retain_graph`, that tape's reset. Seeds no other gradient.
  void backward(bool retain_graph);

  // See NOTE [ Loss owners ]. Every owner must come with the same `release`.
  void hold_owner(void* owner, autograd::HeldOwners::Release release) {
    held_owners_.hold(owner, release);
  }
  const autograd::HeldOwners& held_owners() const noexcept { return held_owners_; }
  // Forgets the bound tensors and gives their owners back, for a loss about to be destroyed.
  void unbind() noexcept;

  autograd::Tensor* predictions() const noexcept { return predictions_; }
  autograd::Tensor* targets() const noexcept { return targets_; }

 protected:
  // The bound pair, checked to be bound.
  struct Bound {
    autograd::Tensor& predictions;
    const autograd::Tensor& targets;
  };
  Bound bound() const;
  // Whether `compute_grad` has a gradient to add into; checks its size.
  static bool takes_gradient(const autograd::Tensor& predictions);

 private:
  autograd::Tensor* predictions_ = nullptr;
  autograd::Tensor* targets_ = nullptr;
  autograd::HeldOwners held_owners_;
};

class MSELoss final : public Loss {
 public:
  // sum((p - t)^2) / n over the n elements, paired by position whatever the shapes; NaN for two
  // empty tensors. Predictions and targets must hold equally many elements.
  float compute_loss() const override;
  // g += ((p - t) * 2) / n.
  void compute_grad() override;
};

class SoftmaxCrossEntropyLoss final : public Loss {
 public:
  // -sum over rows i and classes j of (x - max_i - log(sum_j exp(x - max_i))) * t, divided by the
  // row count N; NaN for N = 0. A class whose target is 0 adds nothing, also when its logit is
  // -inf (a masked class); in a row whose every logit is -inf, every class has probability 0.
  // N = shape[0] and K = shape[1] of the logits, and both the logits and the targets must hold
  // exactly N * K elements (std::invalid_argument otherwise): further logit dimensions may only
  // be 1, and the targets' shape is not read, so flat targets of N * K values serve too.
  float compute_loss() const override;
  // g += (softmax - t) / N, whether or not the target rows sum to one; a row whose every logit is
  // -inf takes its softmax as 0, so with all-zero targets its gradient stays as it was. The
  // softmax divides the very exponentials that the row sums added up.
  void compute_grad() override;

 private:
  // Scratch for the exponentials of one block of rows, kept so that batches allocate nothing.
  std::vector<float> exponentials_;
};

}  // namespace velquor::nn::core
