#pragma once
// run_in_team: the one kind of parallel region of the engine's own loops (the blocks of a matrix
// product, the samples of a batch), and TeamSize, the process-wide size of the teams they start.
//
// NOTE [ Team size ]
// Between regions the OpenMP runtime's threads spin for a while before they sleep (libgomp, left at
// its defaults, spins for a few milliseconds). When every core is busy with other work, a spinning
// thread is descheduled like any other busy thread, and a region cannot end before every thread of
// its team has run again: with all cores taken, regions of eight threads were measured to take tens
// of milliseconds for microseconds of work. So the engine sizes its teams by what its threads go
// through. Each thread of a region measures the time it was kept from running: from the region's
// start to its entry, and while it worked (wall time less its own CPU time). A thread that lost more
// than kHeldUpLimit, and more than a quarter of its time in the region, counts as held up; the
// limit on the following teams drops by the number of held-up threads. Every kGrowAfter regions without one
// let the teams grow by a thread again; a team cut down to one thread tries two again after a number
// of loops that doubles with each failed try. The team size never changes a result: see
// NOTE [ Product blocks ] and NOTE [ Sample loops ].

#include <omp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>

namespace velquor::nn::autograd::ops {

class TeamSize {
 public:
  // How long a thread may be kept from running in a region before it counts as held up.
  static constexpr std::chrono::microseconds kHeldUpLimit{300};
  static constexpr int kGrowAfter = 4;
  static constexpr int kFirstRetry = 8;
  static constexpr int kLastRetry = 1 << 12;

  // The team for a loop that could keep `wanted` threads busy: no more than the OpenMP runtime's
  // maximum thread count and the engine's current limit; 1 inside a parallel region.
  static int team_for(int wanted) noexcept;
  // What a region of `team` threads went through: `held_up` of them were kept from running.
  static void record(int team, int held_up) noexcept;
  // Back to the state the process starts in, without a limit (for tests that need whole teams).
  static void reset() noexcept;
};

// One thread's account of a region, from the region's start.
class HeldUpClock {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HeldUpClock(Clock::time_point region_start) noexcept;
  // Whether the thread, by now, has been kept from running for too long (see NOTE [ Team size ]).
  bool held_up() const noexcept;

 private:
  Clock::time_point region_start_;
  std::chrono::nanoseconds entry_cpu_;
  Clock::time_point entry_;
};

// Runs body(i, thread) for every i in [0, count) on a team of up to `wanted` threads (TeamSize):
// the threads take the next i as they become free; `thread` is the OpenMP thread number, below
// the team size. With a team of one, in index order on the calling thread. The first exception a
// body throws is rethrown on the calling thread once the team is done; indices not yet started by
// then are skipped.
template <class Body>
void run_in_team(std::int64_t count, int wanted, const Body& body) {
  const int team = count > 1 ? TeamSize::team_for(wanted) : 1;
  if (team <= 1) {
    for (std::int64_t i = 0; i < count; ++i) body(i, 0);
    return;
  }
  const HeldUpClock::Clock::time_point start = HeldUpClock::Clock::now();
  std::atomic<int> held_up{0};
  std::atomic<bool> failed{false};
  std::exception_ptr failure;  // written by the one thread that sets `failed`
#pragma omp parallel num_threads(team)
  {
    const HeldUpClock clock(start);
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
    // The calling thread would be held up alike without a team.
    if (thread != 0 && clock.held_up()) held_up.fetch_add(1, std::memory_order_relaxed);
  }
  TeamSize::record(team, held_up.load(std::memory_order_relaxed));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velquor::nn::autograd::ops
