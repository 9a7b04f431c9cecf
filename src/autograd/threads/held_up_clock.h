#pragma once
// HeldUpClock: one thread's account of a parallel region, which tells whether other work of the
// machine kept the thread from running there (what the engine does with that: NOTE [ Team size ] in
// team_size.h).
//
// A thread counts as held up when it lost more than kHeldUpLimit, and more than a quarter of its
// time in the region, and the system preempted it for other work since its previous region (an
// involuntary context switch). The time it lost runs from the region's start to its entry, and
// while it worked is its wall time less its own CPU time. Without that switch the time went
// elsewhere: a virtual machine's host that runs other guests on its processors takes milliseconds
// from all threads alike, and fewer threads would not help.

#include <chrono>

namespace velquor::nn::autograd::threads {

class HeldUpClock {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::microseconds kHeldUpLimit{300};

  // Starts the account of the calling thread, in a region that started at `region_start`.
  explicit HeldUpClock(Clock::time_point region_start) noexcept;
  // Ends the account and returns whether the thread was held up. The thread's next clock counts
  // its preemptions from here on.
  bool stop() noexcept;

 private:
  Clock::time_point region_start_;
  std::chrono::nanoseconds entry_cpu_;
  Clock::time_point entry_;
};

}  // namespace velquor::nn::autograd::threads
