#include "autograd/threads/team_size.h"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <limits>

namespace velquor::nn::autograd::threads {
namespace {

// See NOTE [ Team size ]. Relaxed atomics: several Python threads may run loops at once, and an
// update lost between them only delays the next adjustment.
std::atomic<int> team_limit{std::numeric_limits<int>::max()};
std::atomic<int> clean_regions{0};
// Clock::duration counts since the clock's epoch: the last try of more threads, and the wait
// before the next one.
std::atomic<TeamSize::Clock::rep> last_retry{0};
std::atomic<TeamSize::Clock::rep> retry_after{TeamSize::kFirstRetry.count()};
std::atomic<int> previous_held_up{0};

// Involuntary context switches of this thread up to the end of its previous region.
thread_local long switches_before_region = 0;

constexpr auto relaxed = std::memory_order_relaxed;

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

void double_retry_interval() noexcept {
  retry_after.store(std::min(2 * retry_after.load(relaxed), TeamSize::kLastRetry.count()), relaxed);
}

}  // namespace

TeamSize::Team TeamSize::team_for(const Request& request) noexcept {
  return team_for(request, Clock::now());
}

TeamSize::Team TeamSize::team_for(const Request& request, Clock::time_point now) noexcept {
  if (omp_in_parallel() || request.wanted < 2) return {1, false};
  const int threads = std::max(1, std::min(request.max_threads, omp_get_max_threads()));
  const int limit = team_limit.load(relaxed);
  if (request.only_whole_teams && limit < threads) return {1, false};
  if (limit > 1 || threads < 2) return {std::min(limit, threads), false};
  const Clock::rep at = now.time_since_epoch().count();
  if (request.work >= kWorkWorthATeam) {
    last_retry.store(at, relaxed);  // this region tries the whole team
    return {threads, true};
  }
  if (at - last_retry.load(relaxed) < retry_after.load(relaxed)) return {1, false};
  last_retry.store(at, relaxed);
  return {2, true};
}

void TeamSize::record(const Team& team, int held_up) noexcept {
  const int limit = team_limit.load(relaxed);
  const int threads = omp_get_max_threads();
  const int held_up_before = previous_held_up.exchange(held_up, relaxed);
  if (team.retry) {
    if (held_up > 0) {
      double_retry_interval();
    } else {
      team_limit.store(team.size, relaxed);
      if (team.size >= threads) retry_after.store(kFirstRetry.count(), relaxed);
    }
    return;
  }
  if (held_up > 0) {
    clean_regions.store(0, relaxed);
    const int lost = limit >= threads ? std::min(held_up, held_up_before) : held_up;
    if (lost == 0) return;
    const int lowered = std::max(1, std::min(limit, threads) - lost);
    team_limit.store(lowered, relaxed);
    // Two threads that a retry let in did not hold: the retry failed after all.
    if (lowered == 1 && limit == 2) double_retry_interval();
  } else if (team.size >= limit && limit < threads &&
             clean_regions.fetch_add(1, relaxed) + 1 >= kGrowAfter) {
    team_limit.store(limit + 1, relaxed);  // only a region at the limit tests it
    clean_regions.store(0, relaxed);
    if (limit + 1 == threads) retry_after.store(kFirstRetry.count(), relaxed);
  }
}

void TeamSize::reset() noexcept {
  team_limit.store(std::numeric_limits<int>::max(), relaxed);
  clean_regions.store(0, relaxed);
  last_retry.store(0, relaxed);
  retry_after.store(kFirstRetry.count(), relaxed);
  previous_held_up.store(0, relaxed);
}

HeldUpClock::HeldUpClock(Clock::time_point region_start) noexcept
    : region_start_(region_start), entry_cpu_(thread_cpu_time()), entry_(Clock::now()) {}

bool HeldUpClock::held_up() noexcept {
  const Clock::time_point now = Clock::now();
  const std::chrono::nanoseconds worked = thread_cpu_time() - entry_cpu_;
  const auto lost = (entry_ - region_start_) + ((now - entry_) - worked);
  const long switches = involuntary_switches();
  const bool preempted = switches != switches_before_region;
  switches_before_region = switches;
  return preempted && lost > TeamSize::kHeldUpLimit && 4 * lost > now - region_start_;
}

}  // namespace velquor::nn::autograd::threads
