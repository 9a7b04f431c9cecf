#pragma once
// InterruptionPoll: how a long native loop lets whoever runs it stop it. The runner hands the
// loop a check, a function that returns to let the loop go on and throws to stop it; the loop
// polls once per unit of work (a batch, an epoch), and the poll calls the check only when
// `interval` of steady-clock time has passed since the poll was made or last checked. So the
// check is paid a bounded number of times a second however cheap or costly a unit is, and a unit
// pays one clock read. A poll without a check does nothing at all.

#include <chrono>
#include <functional>
#include <utility>

namespace velquor::nn::core {

class InterruptionPoll {
 public:
  using Clock = std::chrono::steady_clock;
  using Check = std::function<void()>;

  static constexpr Clock::duration kDefaultInterval = std::chrono::milliseconds(100);

  InterruptionPoll() = default;
  explicit InterruptionPoll(Check check, Clock::duration interval = kDefaultInterval)
      : check_(std::move(check)), interval_(interval), next_check_(Clock::now() + interval) {}

  // Calls the check when it is due; what the check throws propagates. Returns whether it called
  // the check.
  bool poll() {
    if (!check_ || Clock::now() < next_check_) return false;
    check_();
    next_check_ = Clock::now() + interval_;
    return true;
  }

 private:
  Check check_;
  Clock::duration interval_{};
  Clock::time_point next_check_{};
};

}  // namespace velquor::nn::core
