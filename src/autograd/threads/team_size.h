#pragma once
// run_in_team: the one kind of parallel region of the engine's own loops (the blocks of a matrix
// product, the samples of a batch, the chunks of a large element-wise pass), and TeamSize, the
// process-wide size of the teams they start.
//
// NOTE [ Team size ]
// Between regions the OpenMP runtime's threads spin for a while before they sleep (libgomp, left at
// its defaults, spins for a few milliseconds). When every core is busy with other work, a spinning
// thread is descheduled like any other busy thread, and a region cannot end before every thread of
// its team has run again: with all cores taken, regions of eight threads were measured to take tens
// of milliseconds for microseconds of work. So the engine sizes its teams by what its threads go
// through. Each thread of a region measures the time it was kept from running: from the region's
// start to its entry, and while it worked (wall time less its own CPU time). A thread counts as held
// up when it lost more than kHeldUpLimit, and more than a quarter of its time in the region, and
// the system preempted it for other work since its previous region (an involuntary context switch).
// Without that switch the time went elsewhere: a virtual machine's host that runs other guests on
// its processors takes milliseconds from all threads alike, and fewer threads would not help.
// Held-up threads lower the limit of the following teams by their count; while teams are whole,
// only when the region before had held-up threads too, by the smaller of the two counts (a lone
// preemption by a kernel thread is no reason to give up threads). Every kGrowAfter regions without
// one let the teams grow by a thread again. A team cut down to one thread tries two again after a
// wait that doubles with each failed try (the retry region or a later region of two threads held
// up) up to kLastRetry, and comes back to kFirstRetry only once the teams are whole again. While the
// limit is one thread, a region of at least kWorkWorthATeam still gets the whole team: even with
// every core shared, its threads get more processor time together than one thread alone, and the
// threads that are free take the blocks of a stalled one, so the wait for a stalled thread is short
// beside its work. Such a region is also the retry of the whole team: without a held-up thread it
// makes the teams whole again, and it puts off the retries of two threads, whose teams libgomp
// would otherwise shrink and grow between it and them.
//
// Every team has the same size, the limit, whatever its work, and work that cannot keep two threads
// busy runs on the calling thread: libgomp ends the threads that a smaller team than the last one
// leaves out, and starts new ones for a larger team, so teams sized region by region would start
// and end threads in every batch. The team size never changes a result: see NOTE [ Product blocks ]
// and NOTE [ Sample loops ].

#include <omp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>

namespace velquor::nn::autograd::threads {

class TeamSize {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a thread may be kept from running in a region before it counts as held up.
  static constexpr std::chrono::microseconds kHeldUpLimit{300};
  static constexpr int kGrowAfter = 4;
  // The wait before two threads are tried again under a limit of one, doubled after each failure.
  static constexpr Clock::duration kFirstRetry = std::chrono::milliseconds(2);
  static constexpr Clock::duration kLastRetry = std::chrono::milliseconds(250);
  // Multiply-adds or element visits, several milliseconds of one core's work.
#if defined(__AVX__)
  static constexpr double kWorkWorthATeam = 1 << 27;
#else
  static constexpr double kWorkWorthATeam = 1 << 26;
#endif

  // What a loop asks for: its `work` in multiply-adds or element visits, the threads that work
  // could keep busy, and the most threads it has room for (per-thread buffers). A pass bound by
  // memory bandwidth gains from a team only while no thread is held up: `only_whole_teams` keeps it
  // on one thread under any limit, and out of the retries.
  struct Request {
    int wanted;
    double work;
    int max_threads;
    bool only_whole_teams = false;
  };

  struct Team {
    int size;
    bool retry;  // more threads than a limit of one allows: two, or the whole team for large work
  };

  // The calling thread alone inside a parallel region or when fewer than two threads are wanted,
  // else a team of the OpenMP runtime's maximum thread count, or the engine's current limit or the
  // request's `max_threads` if lower (see `only_whole_teams`).
  static Team team_for(const Request& request) noexcept;
  // The same at the time `now` (for tests of the retries).
  static Team team_for(const Request& request, Clock::time_point now) noexcept;
  // What a region of `team` went through: `held_up` of its threads were kept from running.
  static void record(const Team& team, int held_up) noexcept;
  // Back to the state the process starts in, without a limit (for tests that need whole teams).
  static void reset() noexcept;
};

// One thread's account of a region, from the region's start.
class HeldUpClock {
 public:
  using Clock = TeamSize::Clock;

  explicit HeldUpClock(Clock::time_point region_start) noexcept;
  // Whether the thread, by now, has been held up (see NOTE [ Team size ]). Ends the thread's
  // account: the next clock of the thread counts preemptions from here on.
  bool held_up() noexcept;

 private:
  Clock::time_point region_start_;
  std::chrono::nanoseconds entry_cpu_;
  Clock::time_point entry_;
};

// Runs body(i, thread) for every i in [0, count) on the team TeamSize gives the request: the
// threads take the next i as they become free; `thread` is the OpenMP thread number, below the
// team size and the request's `max_threads`. With a team of one, in index order on the calling
// thread. The first exception a body throws is rethrown on the calling thread once the team is
// done; indices not yet started by then are skipped.
template <class Body>
void run_in_team(std::int64_t count, const TeamSize::Request& request, const Body& body) {
  const TeamSize::Team team = count > 1 ? TeamSize::team_for(request) : TeamSize::Team{1, false};
  if (team.size <= 1) {
    for (std::int64_t i = 0; i < count; ++i) body(i, 0);
    return;
  }
  const HeldUpClock::Clock::time_point start = HeldUpClock::Clock::now();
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
    // The calling thread would be held up alike without a team.
    if (thread != 0 && clock.held_up()) held_up.fetch_add(1, std::memory_order_relaxed);
  }
  TeamSize::record(team, held_up.load(std::memory_order_relaxed));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velquor::nn::autograd::threads
