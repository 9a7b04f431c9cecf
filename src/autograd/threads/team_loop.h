#pragma once
// run_in_team: the one kind of parallel region of the engine's own loops (the blocks of a matrix
// product, the samples of a batch, the chunks of a large element-wise pass), on the team that
// shared_team_size() gives (NOTE [ Team size ] in team_size.h), which it tells in turn how many of
// the team's threads were held up.

#include <omp.h>

#include <atomic>
#include <cstdint>
#include <exception>

#include "autograd/threads/held_up_clock.h"
#include "autograd/threads/team_size.h"

namespace velquor::nn::autograd::threads {

// Runs body(i, thread) for every i in [0, count) on the team the request gets: the threads take
// the next i as they become free; `thread` is the OpenMP thread number, below the team size and
// the request's `max_threads`. With a team of one, in index order on the calling thread. The first
// exception a body throws is rethrown on the calling thread once the team is done; indices not yet
// started by then are skipped.
template <class Body>
void run_in_team(std::int64_t count, const TeamSize::Request& request, const Body& body) {
  using Clock = HeldUpClock::Clock;
  const Clock::time_point start = count > 1 ? Clock::now() : Clock::time_point{};
  const TeamSize::Team team =
      count > 1 ? shared_team_size().team_for(request, start) : TeamSize::Team{1, false};
  if (team.size <= 1) {
    for (std::int64_t i = 0; i < count; ++i) body(i, 0);
    return;
  }
  std::atomic<int> held_up{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;  // written by the one thread that sets `failed`
#pragma omp parallel num_threads(team.size)
  {
    HeldUpClock clock(start);
    const int thread = omp_get_thread_num();
#pragma omp for schedule(dynamic, 1) nowait
    for (std::int64_t i = 0; i < count; ++i) {
      if (failed.load(std::memory_order_relaxed)) continue;
      try {
        body(i, thread);
      } catch (...) {
        if (!failed.exchange(true)) failure = std::current_exception();
      }
    }
    // The calling thread would be held up alike without a team: only the others stop their clocks.
    if (thread != 0 && clock.stop()) held_up.fetch_add(1, std::memory_order_relaxed);
  }
  shared_team_size().record(team, held_up.load(std::memory_order_relaxed));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velquor::nn::autograd::threads
