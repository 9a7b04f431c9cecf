/*
 * Decides whether a team thread was held up in a parallel region: it compares the wall clock with
 * the thread's own CPU time, and counts involuntary context switches per thread.
 */
#include "autograd/threads/held_up_clock.h"

#include <sys/resource.h>
#include <time.h>

namespace velquor::nn::autograd::threads {
namespace {

// Involuntary context switches of this thread up to the end of its previous region.
thread_local long switches_before_region = 0;

std::chrono::nanoseconds thread_cpu_time() noexcept {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

long involuntary_switches() noexcept {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nivcsw;
}

}  // namespace

HeldUpClock::HeldUpClock(Clock::time_point region_start) noexcept
    : region_start_(region_start), entry_cpu_(thread_cpu_time()), entry_(Clock::now()) {}

bool HeldUpClock::stop() noexcept {
  const Clock::time_point now = Clock::now();
  const std::chrono::nanoseconds worked = thread_cpu_time() - entry_cpu_;
  // Lost time is the wait before entry plus wall time not spent on the CPU; entering 200 µs after
  // the start and then working 300 µs of a 500 µs stay loses 400 µs.
  const auto lost = (entry_ - region_start_) + ((now - entry_) - worked);
  const long switches = involuntary_switches();
  const bool preempted = switches != switches_before_region;
  // Kept per thread, so the next region counts only switches after this stop.
  switches_before_region = switches;
  return preempted && lost > kHeldUpLimit && 4 * lost > now - region_start_;
}

}  // namespace velquor::nn::autograd::threads
