#pragma once
// Scheduler: changes an optimizer's learning rate as training advances. StepLR multiplies it by
// `gamma` on every `step_size`-th call of `step`.
//
// A scheduler shares ownership of its optimizer: the optimizer lives at least as long as the
// scheduler. Schedulers themselves are shared (Python objects, the compiled training loop).

#include <cstdint>
#include <memory>

#include "core/optimizer.h"

namespace velquor::nn::core {

class Scheduler {
 public:
  // Throws std::invalid_argument for a null optimizer.
  explicit Scheduler(std::shared_ptr<Optimizer> optimizer);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  virtual ~Scheduler() = default;

  virtual void step() = 0;

  const std::shared_ptr<Optimizer>& optimizer() const noexcept { return optimizer_; }

 protected:
  std::shared_ptr<Optimizer> optimizer_;
};

class StepLR final : public Scheduler {
 public:
  // Throws std::invalid_argument for a `step_size` of 0 (a period that divides nothing), for a
  // `gamma` that is NaN, infinite or negative (its decay could only give a learning rate the
  // optimizer refuses) and for a null optimizer. A negative `step_size` decays at the same calls
  // as its magnitude.
  StepLR(std::shared_ptr<Optimizer> optimizer, int step_size, float gamma);

  // Counts the call; on every `step_size`-th one, multiplies the optimizer's current learning
  // rate by `gamma`, so decays compound with each other and with any other change of the rate.
  // A product that overflows to infinity is refused by the optimizer's `set_lr`
  // (std::invalid_argument), which keeps its rate; the call still counts.
  void step() override;

  std::int32_t epoch() const noexcept { return epoch_; }

 private:
  std::int32_t step_size_;
  float gamma_;
  std::int32_t epoch_ = 0;
};

}  // namespace velquor::nn::core
