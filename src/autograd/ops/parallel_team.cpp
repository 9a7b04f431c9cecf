/*
 * Keeps the process-wide team-size state in four relaxed atomics and implements TeamSize and
 * HeldUpClock over them. run_in_team asks team_for for a team and builds one HeldUpClock per
 * thread from the region's start. When the region ends, it passes the number of held-up threads to
 * record, which lowers, raises or keeps the limit that the next team_for reads. A thread's lost
 * time compares its own CPU clock with the steady clock.
 */
#include "autograd/ops/parallel_team.h"

#include <time.h>

#include <algorithm>
#include <limits>

namespace velquor::nn::autograd::ops {
namespace {

// See NOTE [ Team size ]. Relaxed atomics: several Python threads may run loops at once, and an
// update lost between them only delays the next adjustment.
std::atomic<int> team_limit{std::numeric_limits<int>::max()};
std::atomic<int> clean_regions{0};
std::atomic<int> loops_since_retry{0};
std::atomic<int> retry_after{TeamSize::kFirstRetry};

constexpr auto relaxed = std::memory_order_relaxed;

std::chrono::nanoseconds thread_cpu_time() noexcept {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

int TeamSize::team_for(int wanted) noexcept {
  // Inside a parallel region, the loop runs on its calling thread alone.
  if (omp_in_parallel()) return 1;
  const int team = std::max(1, std::min(wanted, omp_get_max_threads()));
  const int limit = team_limit.load(relaxed);
  if (team <= limit) return team;
  if (limit > 1) return limit;
  // At a limit of one, a team of two is tried every retry_after-th call: with retry_after 8, calls
  // one to seven return 1, and the eighth returns 2 and restarts the count.
  if (loops_since_retry.fetch_add(1, relaxed) + 1 < retry_after.load(relaxed)) return 1;
  loops_since_retry.store(0, relaxed);
  return 2;
}

void TeamSize::record(int team, int held_up) noexcept {
  const int limit = team_limit.load(relaxed);
  clean_regions.store(held_up > 0 ? 0 : clean_regions.load(relaxed) + 1, relaxed);
  if (held_up > 0) {
    // A limit of 8 with 3 threads held up becomes 5, and the limit never drops below one.
    team_limit.store(std::max(1, std::min(limit, omp_get_max_threads()) - held_up), relaxed);
    // A team above the limit was a retry; its failure doubles the wait before the next retry, up
    // to kLastRetry.
    if (team > limit) retry_after.store(std::min(2 * retry_after.load(relaxed), kLastRetry), relaxed);
  } else if (team > limit) {  // a retry that went well
    team_limit.store(team, relaxed);
    retry_after.store(kFirstRetry, relaxed);
  } else if (team == limit && clean_regions.load(relaxed) >= kGrowAfter) {
    team_limit.store(limit + 1, relaxed);
    clean_regions.store(0, relaxed);
  }
}

void TeamSize::reset() noexcept {
  team_limit.store(std::numeric_limits<int>::max(), relaxed);
  clean_regions.store(0, relaxed);
  loops_since_retry.store(0, relaxed);
  retry_after.store(kFirstRetry, relaxed);
}

HeldUpClock::HeldUpClock(Clock::time_point region_start) noexcept
    : region_start_(region_start), entry_cpu_(thread_cpu_time()), entry_(Clock::now()) {}

bool HeldUpClock::held_up() const noexcept {
  const Clock::time_point now = Clock::now();
  const std::chrono::nanoseconds worked = thread_cpu_time() - entry_cpu_;
  const auto lost = (entry_ - region_start_) + ((now - entry_) - worked);
  // Entering 1 ms late into a 3 ms region counts as held up, because 1 ms exceeds 300 µs and 4 ms
  // exceeds 3 ms.
  return lost > TeamSize::kHeldUpLimit && 4 * lost > now - region_start_;
}

}  // namespace velquor::nn::autograd::ops
