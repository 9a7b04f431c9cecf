#include "autograd/threads/held_up_clock.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <thread>

namespace {

using velquor::nn::autograd::threads::HeldUpClock;

// Pins the calling thread to the processor it runs on for the scope's life.
class PinnedToOneProcessor {
 public:
  PinnedToOneProcessor() {
    pthread_getaffinity_np(pthread_self(), sizeof(previous_), &previous_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
    processor_ = one;
  }
  ~PinnedToOneProcessor() { pthread_setaffinity_np(pthread_self(), sizeof(previous_), &previous_); }
  PinnedToOneProcessor(const PinnedToOneProcessor&) = delete;
  PinnedToOneProcessor& operator=(const PinnedToOneProcessor&) = delete;

  const cpu_set_t& processor() const { return processor_; }

 private:
  cpu_set_t previous_{};
  cpu_set_t processor_{};
};

void spin_for(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
  }
}

// Whether `held_up` is false at least once in several tries: on a busy machine any one try may be
// preempted.
template <class HeldUp>
bool not_held_up_once(const HeldUp& held_up) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (!held_up()) return true;
  }
  return false;
}

TEST(HeldUpClock, CountsOnlyTimeTakenByOtherWorkOfTheMachine) {
  using Clock = HeldUpClock::Clock;
  EXPECT_TRUE(not_held_up_once([] { return HeldUpClock(Clock::now()).stop(); }));
  // Time off the processor without a preemption is not other work's doing: a late start (as when
  // the host of a virtual machine ran something else), a sleep.
  EXPECT_TRUE(not_held_up_once([] { return HeldUpClock(Clock::now() - std::chrono::seconds(1)).stop(); }));
  EXPECT_TRUE(not_held_up_once([] {
    HeldUpClock sleeper(Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return sleeper.stop();
  }));

  // Sharing one processor with a busy thread is.
  const PinnedToOneProcessor pinned;
  HeldUpClock shared(Clock::now());
  std::thread busy([&pinned] {
    pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &pinned.processor());
    spin_for(std::chrono::milliseconds(60));
  });
  spin_for(std::chrono::milliseconds(60));
  busy.join();
  EXPECT_TRUE(shared.stop());
}

}  // namespace
