#pragma once
// best_seconds: the shortest of several timed runs, for the C++ benchmarks.

#include <algorithm>
#include <chrono>
#include <limits>

namespace velquor::nn::bench {

// The best time of `run` over `repeats` calls, in seconds.
template <class Run>
double best_seconds(int repeats, Run run) {
  double best = std::numeric_limits<double>::infinity();
  for (int repeat = 0; repeat < repeats; ++repeat) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  return best;
}

}  // namespace velquor::nn::bench
