/*
 * Holds the process-wide team-size limit in relaxed atomics. team_for turns a request into a team
 * size under that limit. record, which run_in_team calls after each region it runs on a team,
 * lowers the limit by the threads that were held up and raises it after kGrowAfter clean regions.
 * Once the limit is 1, retry regions test bigger teams, and each failed retry doubles the wait
 * before the next one.
 */
#include "autograd/threads/team_size.h"

#include <omp.h>

#include <algorithm>

namespace velquor::nn::autograd::threads {
namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// The whole team: the OpenMP runtime's maximum thread count for the calling thread.
int whole_team() noexcept { return omp_get_max_threads(); }

TeamSize shared_sizes;

}  // namespace

TeamSize& shared_team_size() noexcept { return shared_sizes; }

TeamSize::Team TeamSize::team_for(const Request& request, Clock::time_point now) noexcept {
  // A nested region, or work that keeps fewer than two threads busy, runs on one thread.
  if (omp_in_parallel() || request.useful_threads < 2) return {1, false};
  const int whole = whole_team();
  const int room = std::max(1, std::min(request.max_threads, whole));
  const int limit = limit_.load(relaxed);
  if (request.only_whole_teams && limit < whole) return {1, false};
  if (limit > 1 || room < 2) return {std::min(limit, room), false};
  const Clock::rep at = now.time_since_epoch().count();
  // Heavy work tries the whole room at once, without waiting for retry_wait_.
  if (request.work >= kWorkWorthATeam) {
    last_retry_.store(at, relaxed);  // this region tries the whole team
    return {room, true};
  }
  // Lighter work retries with two threads only once retry_wait_ clock ticks have passed since the
  // last retry.
  if (at - last_retry_.load(relaxed) < retry_wait_.load(relaxed)) return {1, false};
  last_retry_.store(at, relaxed);
  return {2, true};
}

void TeamSize::record(const Team& team, int held_up) noexcept {
  const int limit = limit_.load(relaxed);
  const int whole = whole_team();
  const int held_up_before = previous_held_up_.exchange(held_up, relaxed);
  if (team.retry) {
    if (held_up > 0) {
      double_retry_wait();
    } else {
      limit_.store(team.size, relaxed);
      if (team.size >= whole) retry_wait_.store(kFirstRetryWait.count(), relaxed);
    }
    return;
  }
  if (held_up > 0) {
    clean_regions_.store(0, relaxed);
    // At the whole team, only threads held up in both this and the previous region count: 3 now
    // after 1 before lowers a limit of 8 to 7.
    const int lost = limit >= whole ? std::min(held_up, held_up_before) : held_up;
    if (lost == 0) return;
    const int lowered = std::max(1, std::min(limit, whole) - lost);
    limit_.store(lowered, relaxed);
    // Two threads that a retry let in did not hold: the retry failed after all.
    if (lowered == 1 && limit == 2) double_retry_wait();
  } else if (team.size >= limit && limit < whole &&
             clean_regions_.fetch_add(1, relaxed) + 1 >= kGrowAfter) {
    limit_.store(limit + 1, relaxed);  // only a region at the limit tests it
    clean_regions_.store(0, relaxed);
    if (limit + 1 == whole) retry_wait_.store(kFirstRetryWait.count(), relaxed);
  }
}

void TeamSize::double_retry_wait() noexcept {
  retry_wait_.store(std::min(2 * retry_wait_.load(relaxed), kLongestRetryWait.count()), relaxed);
}

}  // namespace velquor::nn::autograd::threads
