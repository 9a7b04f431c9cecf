#pragma once
// for_each_sample: the engine's own parallel loop, over the samples of a batch.
//
// NOTE [ Sample loops ]
// A batch kernel runs its samples as one OpenMP work-shared loop under the static schedule, so each
// thread takes one contiguous block of samples and writes only those samples' data: a sample's
// result never depends on the team size. What a thread accumulates across samples goes into a
// buffer of its own, chosen by its thread number, and the calling thread adds those buffers in
// thread order after the loop. Matrix products inside the loop stay on the sample's thread: Eigen
// starts no threads inside a team of several, and each thread's own thread-count setting is lowered
// to 1 for the region so that a team of one does not start any either.

#include <omp.h>

#include <algorithm>

namespace velquor::nn::autograd::ops {

// Runs body(n, thread) for every n in [0, count) on a team of the OpenMP runtime's default size, but
// of no more than `max_threads`; `thread` is the OpenMP thread number, below the team size. The body
// must not throw. Does nothing when count < 1.
template <class Body>
void for_each_sample(int count, int max_threads, const Body& body) {
  if (count < 1) return;
  const int team = std::max(1, std::min(omp_get_max_threads(), max_threads));
#pragma omp parallel num_threads(team)
  {
    omp_set_num_threads(1);  // this thread's nested regions only; ends with the region
#pragma omp for schedule(static)
    for (int n = 0; n < count; ++n) body(n, omp_get_thread_num());
  }
}

template <class Body>
void for_each_sample(int count, const Body& body) {
  for_each_sample(count, omp_get_max_threads(), body);
}

}  // namespace velquor::nn::autograd::ops
