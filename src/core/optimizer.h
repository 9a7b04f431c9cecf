#pragma once
// Optimizer: an update rule bound to a list of parameter tensors. `step` moves every bound
// parameter that requires gradients against its gradient (reading, never clearing, the
// gradient); `zero_grad` clears those gradients. SGD: p -= g * lr. Adam: bias-corrected
// moments. AdamW: Adam's moments with weight decay, decoupled from them, on the tensors that
// carry the decay flag. Adam and AdamW save and load their state as the stream of
// adam_moments.h; SGD has no state and writes and reads nothing.
//
// An optimizer never owns its parameters: they are the model's, and whoever binds tensors owned
// elsewhere keeps them alive through `hold_owner` (see NOTE [ Optimizer owners ]). Optimizers
// themselves are shared (Python objects, the scheduler, the compiled training loop).
//
// Arithmetic is in 32-bit floats, every operation rounded on its own in the order of the rules
// below, so a step gives the same bits in both builds. `step` allocates nothing.

#include <iosfwd>
#include <vector>

#include "autograd/held_owners.h"
#include "autograd/tensor.h"
#include "core/adam_moments.h"

namespace velquor::nn::core {

// NOTE [ Optimizer owners ]
// The owners given to `hold_owner` after `set_parameters` returned are kept until the next
// `set_parameters` has bound its list, or until the optimizer is destroyed, and are then handed
// back in one batch.

class Optimizer {
 public:
  // Throws std::invalid_argument "<name> learning_rate must be finite and not negative, ..."
  // for a learning rate that is NaN, infinite or negative.
  explicit Optimizer(float learning_rate, const char* name = "Optimizer");
  Optimizer(const Optimizer&) = delete;
  Optimizer& operator=(const Optimizer&) = delete;
  virtual ~Optimizer() = default;

  // Binds a copy of the list (kept in order; a tensor listed twice is updated twice). Throws
  // std::invalid_argument for a null entry; on any exception the previous binding stays.
  virtual void set_parameters(const std::vector<autograd::Tensor*>& params) = 0;
  // One update of every bound parameter that requires gradients. Throws std::runtime_error,
  // before updating anything, when such a parameter's gradient or state no longer matches its
  // data (a tensor re-shaped after binding).
  virtual void step() = 0;
  // Write and read the optimizer-state stream on a binary stream positioned by the caller; they
  // neither open, flush nor close it. See AdamMoments for what `load_state` checks: a state it
  // refuses leaves the optimizer as it was.
  virtual void save_state(std::ostream& out) const = 0;
  virtual void load_state(std::istream& in) = 0;
  virtual float get_lr() const { return learning_rate_; }
  // Refuses, keeping the current rate, what the constructor refuses (a scheduler's decay that
  // overflows to infinity, for one).
  virtual void set_lr(float learning_rate);

  // Gives every bound parameter that requires gradients a zero gradient as long as its data.
  void zero_grad();

  const std::vector<autograd::Tensor*>& parameters() const noexcept { return params_; }

  // See NOTE [ Optimizer owners ]. Every owner must come with the same `release`.
  void hold_owner(void* owner, autograd::HeldOwners::Release release) {
    held_owners_.hold(owner, release);
  }
  const autograd::HeldOwners& held_owners() const noexcept { return held_owners_; }
  // Binds no parameters any more and gives their owners back, for an optimizer about to be
  // destroyed.
  void unbind() noexcept { adopt_parameters({}); }

 protected:
  // A copy of `params`; throws std::invalid_argument for a null entry.
  static std::vector<autograd::Tensor*> checked_copy(const std::vector<autograd::Tensor*>& params);
  // Takes over the list and gives back the owners held for the previous one.
  void adopt_parameters(std::vector<autograd::Tensor*> params) noexcept;

 private:
  std::vector<autograd::Tensor*> params_;
  float learning_rate_;
  autograd::HeldOwners held_owners_;
};

class SGD final : public Optimizer {
 public:
  explicit SGD(float learning_rate) : Optimizer(learning_rate, "SGD") {}

  void set_parameters(const std::vector<autograd::Tensor*>& params) override;
  // p = p - (g * lr).
  void step() override;
  void save_state(std::ostream& out) const override;
  void load_state(std::istream& in) override;
};

// Adam and AdamW: t = t + 1, c1 = 1 - powf(0.9, t), c2 = 1 - powf(0.999, t) (t advances even
// with nothing bound), then per element
//   m = (1 - 0.9) * g + 0.9 * m
//   v = (g * g) * (1 - 0.999) + 0.999 * v
// and the update of the class, with eps = 1e-8.

class Adam final : public Optimizer {
 public:
  explicit Adam(float learning_rate) : Optimizer(learning_rate, "Adam") {}

  // Keeps the moments and the step count when they already have one record per parameter of the
  // new list, each as long as its data; otherwise restarts them from zero.
  void set_parameters(const std::vector<autograd::Tensor*>& params) override;
  // p = p - ((m / c1) * lr) / (sqrtf(v / c2) + eps).
  void step() override;
  void save_state(std::ostream& out) const override;
  void load_state(std::istream& in) override;

  const AdamMoments& moments() const noexcept { return moments_; }

 private:
  AdamMoments moments_;
};

class AdamW final : public Optimizer {
 public:
  // Also throws std::invalid_argument for a weight decay that is NaN or infinite.
  AdamW(float learning_rate, float weight_decay);

  // Always restarts the moments and the step count from zero.
  void set_parameters(const std::vector<autograd::Tensor*>& params) override;
  // p = p - ((m / c1) / (sqrtf(v / c2) + eps) * lr + d), where d = (lr * weight_decay) * p (the
  // value before the update) for a tensor with the decay flag and 0 otherwise.
  void step() override;
  void save_state(std::ostream& out) const override;
  void load_state(std::istream& in) override;

  const AdamMoments& moments() const noexcept { return moments_; }
  float weight_decay() const noexcept { return weight_decay_; }

 private:
  AdamMoments moments_;
  float weight_decay_;
};

}  // namespace velquor::nn::core
