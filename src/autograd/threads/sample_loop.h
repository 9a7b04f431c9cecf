#pragma once
// for_each_sample and for_each_sample_run: the engine's own parallel loops over the samples of a
// batch, and SampleRuns, the runs of samples that own a partial sum.
//
// NOTE [ Sample loops ]
// A batch kernel runs its samples in one parallel region (run_in_team, team_loop.h) whose
// threads take the next sample, or the next run of samples, as they become free: a thread that the
// system holds up delays the sample it holds, not a fixed share of the batch. Each sample writes
// only its own data, so no result depends on the team or on which thread ran what. What a kernel
// sums across samples goes into one partial sum per run of consecutive samples; the runs follow
// from the batch size and the size of a partial sum alone, and the calling thread adds the partial
// sums in run order after the loop, so those sums do not depend on the thread count either. A
// batch with less than twice kSampleWorkPerThread of work stays on the calling thread rather than
// wake and wait for threads it cannot keep busy (NOTE [ Team size ]). Matrix products inside the
// loop stay on the sample's thread (Eigen is single-threaded, see NOTE [ Product blocks ]).

#include <omp.h>

#include <algorithm>
#include <cstdint>

#include "autograd/threads/team_loop.h"

namespace velquor::nn::autograd::threads {

// Work, in multiply-adds or element visits, that one more thread must have to itself.
inline constexpr double kSampleWorkPerThread = 1 << 18;

// The threads that `samples` samples of `work_per_sample` each keep busy, at most `max_threads`.
inline int threads_worth(int samples, double work_per_sample, int max_threads) {
  const double worth = static_cast<double>(samples) * work_per_sample / kSampleWorkPerThread;
  return static_cast<int>(std::clamp(worth, 1.0, static_cast<double>(std::max(max_threads, 1))));
}

// What a loop over `items` (samples, or runs of them) asks for, `samples` samples of
// `work_per_sample` each.
inline TeamSize::Request sample_loop_request(int samples, int items, double work_per_sample,
                                             int max_threads) {
  const int useful_threads = threads_worth(samples, work_per_sample, std::min(max_threads, items));
  return TeamSize::Request::compute_bound(useful_threads, samples * work_per_sample, max_threads);
}

// Runs body(n, thread) for every sample n in [0, count) (nothing when count < 1), on a team of at
// most `max_threads`; `thread` is below the team size. Exceptions as for run_in_team.
template <class Body>
void for_each_sample(int count, double work_per_sample, int max_threads, const Body& body) {
  if (count < 1) return;
  const auto request = sample_loop_request(count, count, work_per_sample, max_threads);
  run_in_team(count, request, [&](std::int64_t n, int thread) { body(static_cast<int>(n), thread); });
}

template <class Body>
void for_each_sample(int count, double work_per_sample, const Body& body) {
  for_each_sample(count, work_per_sample, omp_get_max_threads(), body);
}

// [0, count) as consecutive runs of samples, each owning a partial sum of `partial_floats` floats:
// one run per sample while all partial sums together stay within kPartialFloats floats, else fewer
// and longer runs, but never fewer than kLeastRuns while there are as many samples.
class SampleRuns {
 public:
  static constexpr std::int64_t kPartialFloats = std::int64_t{1} << 20;
  static constexpr std::int64_t kLeastRuns = 16;

  SampleRuns(int count, std::int64_t partial_floats) noexcept
      : samples_(std::max(count, 0)),
        runs_(static_cast<int>(std::min<std::int64_t>(
            samples_,
            std::max(kLeastRuns, kPartialFloats / std::max<std::int64_t>(partial_floats, 1))))) {}

  int count() const noexcept { return runs_; }
  int samples() const noexcept { return samples_; }
  // Run r holds the samples [first(r), first(r + 1)).
  int first(int run) const noexcept {
    return runs_ == 0 ? 0 : static_cast<int>(std::int64_t{run} * samples_ / runs_);
  }

 private:
  int samples_;
  int runs_;
};

// Runs body(run, first, last, thread) for every run of `runs`, its samples being [first, last), on
// a team of at most `max_threads`; `thread` is below the team size. Exceptions as for run_in_team.
template <class Body>
void for_each_sample_run(const SampleRuns& runs, double work_per_sample, int max_threads,
                         const Body& body) {
  const auto request = sample_loop_request(runs.samples(), runs.count(), work_per_sample, max_threads);
  run_in_team(runs.count(), request, [&](std::int64_t r, int thread) {
    const int run = static_cast<int>(r);
    body(run, runs.first(run), runs.first(run + 1), thread);
  });
}

}  // namespace velquor::nn::autograd::threads
