#pragma once
// TeamSize: how many threads the engine's own parallel regions (run_in_team, team_loop.h) get, from
// what the threads of earlier regions went through; and shared_team_size(), the one instance that
// every loop of the engine asks.
//
// NOTE [ Team size ]
// Between regions the OpenMP runtime's threads spin for a while before they sleep (libgomp, left at
// its defaults, spins for a few milliseconds). When every core is busy with other work, a spinning
// thread is descheduled like any other busy thread, and a region cannot end before every thread of
// its team has run again: with all cores taken, a region of eight threads takes tens of
// milliseconds for microseconds of work. So every region counts its threads that other work kept
// from running (HeldUpClock, held_up_clock.h), and TeamSize keeps a limit on the teams that follow.
//
// Every team has the same size whatever its work: the limit, capped by the whole team (the OpenMP
// runtime's maximum thread count) and by the loop's room (`max_threads`). Work that cannot keep two
// threads busy runs on the calling thread. libgomp ends the threads that a smaller team than the
// last one leaves out, and starts new ones for a larger team, so teams sized region by region would
// start and end threads in every batch. The team size never changes a result: see NOTE [ Product
// blocks ], NOTE [ Sample loops ] and NOTE [ Element-wise passes ].
//
// The states, by the limit, and what moves between them (a process starts whole):
//   - Whole: the limit is at least the whole team. A region with held-up threads lowers the limit
//     by their count only if the region before it had held-up threads too, and then by the smaller
//     of the two counts: a lone preemption by a kernel thread is no reason to give up threads.
//   - Cut: the limit is from two threads to one less than the whole team. A region with held-up
//     threads lowers it by their count, to one thread at the least; a fall from two to one counts
//     as a failed retry (below). kGrowAfter regions at the limit without a held-up thread, and none
//     with one between them, raise it by one thread.
//   - One thread: regions run on the calling thread but for the retries, which try more threads.
//     A region of at least kWorkWorthATeam gets the whole team every time: even with every core
//     shared, its threads get more processor time together than one thread alone, and the threads
//     that are free take the work of a stalled one, so the wait for it is short beside the work. It
//     also puts off the retries of two threads, whose teams libgomp would otherwise shrink and grow
//     between it and them. Any other region gets two threads once the retry wait has passed since
//     the last retry. A retry without a held-up thread makes its team size the limit (Cut, or
//     Whole); a failed one doubles the retry wait, from kFirstRetryWait up to kLongestRetryWait.
// The retry wait comes back to kFirstRetryWait only when the teams are whole again. A pass bound by
// memory bandwidth gains from a team only while no thread is held up: it gets the whole team while
// the teams are whole, else the calling thread alone, and is never a retry.

#include <atomic>
#include <chrono>
#include <limits>

namespace velquor::nn::autograd::threads {

class TeamSize {
 public:
  using Clock = std::chrono::steady_clock;

  // Regions at a cut limit without a held-up thread, and none with one between them, that raise it.
  static constexpr int kGrowAfter = 4;
  // The wait between the retries of two threads under a limit of one, doubled after each failure.
  static constexpr Clock::duration kFirstRetryWait = std::chrono::milliseconds(2);
  static constexpr Clock::duration kLongestRetryWait = std::chrono::milliseconds(250);
  // The least work, in multiply-adds or element visits, that retries the whole team under a limit
  // of one: several milliseconds of one core's work.
#if defined(__AVX__)
  static constexpr double kWorkWorthATeam = 1 << 27;
#else
  static constexpr double kWorkWorthATeam = 1 << 26;
#endif

  // What a loop asks for, made by one of the two functions below.
  struct Request {
    // Work bound by the processor: `work` multiply-adds or element visits, enough to keep
    // `useful_threads` threads busy, in a loop with room for `max_threads` threads (per-thread
    // buffers).
    static constexpr Request compute_bound(int useful_threads, double work, int max_threads) noexcept {
      return {useful_threads, work, max_threads, false};
    }
    // A pass bound by memory bandwidth, large enough for any team: the whole team or the calling
    // thread alone.
    static constexpr Request memory_bound() noexcept {
      return {std::numeric_limits<int>::max(), 0.0, std::numeric_limits<int>::max(), true};
    }

    int useful_threads;
    double work;  // decides only whether a retry gets the whole team
    int max_threads;
    bool only_whole_teams;
  };

  struct Team {
    int size;
    bool retry;  // more threads than a limit of one allows: two, or the whole team for large work
  };

  // Whole teams, no retry yet: the state a process starts in.
  constexpr TeamSize() noexcept = default;
  TeamSize(const TeamSize&) = delete;
  TeamSize& operator=(const TeamSize&) = delete;

  // The team for a region that starts at `now`: the calling thread alone inside a parallel region
  // or when fewer than two threads are useful, else as NOTE [ Team size ] says.
  Team team_for(const Request& request, Clock::time_point now) noexcept;
  // What a region of `team` went through: `held_up` of its threads were kept from running.
  void record(const Team& team, int held_up) noexcept;

 private:
  void double_retry_wait() noexcept;

  // Relaxed atomics: several Python threads may run loops at once, and an update lost between them
  // only delays the next adjustment.
  std::atomic<int> limit_{std::numeric_limits<int>::max()};
  std::atomic<int> clean_regions_{0};
  std::atomic<int> previous_held_up_{0};
  // Clock::duration counts since the clock's epoch: the last retry, and the wait before the next.
  std::atomic<Clock::rep> last_retry_{0};
  std::atomic<Clock::rep> retry_wait_{kFirstRetryWait.count()};
};

// The team sizes of the process, which every loop of the engine asks and tells.
TeamSize& shared_team_size() noexcept;

}  // namespace velquor::nn::autograd::threads
