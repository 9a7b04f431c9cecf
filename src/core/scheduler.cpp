#include "core/scheduler.h"

#include <stdexcept>
#include <utility>

#include "core/checked_setting.h"
#include "core/wrapping_counter.h"

namespace velquor::nn::core {
namespace {

// |value| without the overflow of negating the smallest int.
std::uint32_t magnitude(std::int32_t value) noexcept {
  const auto bits = static_cast<std::uint32_t>(value);
  return value < 0 ? 0u - bits : bits;
}

}  // namespace

Scheduler::Scheduler(std::shared_ptr<Optimizer> optimizer) : optimizer_(std::move(optimizer)) {
  if (!optimizer_) throw std::invalid_argument("Scheduler needs an optimizer");
}

StepLR::StepLR(std::shared_ptr<Optimizer> optimizer, int step_size, float gamma)
    : Scheduler(std::move(optimizer)),
      step_size_(step_size),
      gamma_(non_negative_setting(gamma, "StepLR", "gamma")) {
  if (step_size_ == 0) throw std::invalid_argument("StepLR step_size must not be 0");
}

void StepLR::step() {
  epoch_ = increment_wrapping(epoch_);
  // The same test as a signed remainder of zero, also for a count that has wrapped around.
  if (magnitude(epoch_) % magnitude(step_size_) == 0) {
    optimizer_->set_lr(optimizer_->get_lr() * gamma_);
  }
}

}  // namespace velquor::nn::core
