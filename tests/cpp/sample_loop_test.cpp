#include "autograd/threads/sample_loop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using velquor::nn::autograd::threads::kSampleWorkPerThread;
using velquor::nn::autograd::threads::SampleRuns;
using velquor::nn::autograd::threads::threads_worth;

// How many runs a batch gets, and where they start: one run per sample while the partial sums fit
// in kPartialFloats, else fewer, but not fewer than kLeastRuns; every run holds a sample at least,
// and their sizes differ by one sample at the most.
TEST(SampleRuns, SplitTheBatchByItsSizeAndThatOfAPartialSum) {
  static_assert(SampleRuns::kPartialFloats == 1 << 20 && SampleRuns::kLeastRuns == 16);
  struct Case {
    const char* name;
    int samples;
    std::int64_t partial_floats;
    int runs;
    std::vector<int> firsts;  // first(0) to first(runs), where listed
  };
  const Case cases[] = {
      {"no sample", 0, 64, 0, {0}},
      {"a negative count", -3, 64, 0, {0}},
      {"one run per sample", 5, 4096, 5, {0, 1, 2, 3, 4, 5}},
      {"a partial sum of no floats counts as one", 3, 0, 3, {0, 1, 2, 3}},
      {"fewer samples than the least runs", 10, 1 << 22, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"the least runs", 40, 1 << 17, 16, {0, 2, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 30, 32, 35, 37, 40}},
      {"as many runs as the partial sums fit", 300, 1 << 14, 64, {}},
      {"a run per sample while they fit", 1000, 1 << 10, 1000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SampleRuns runs(c.samples, c.partial_floats);
    ASSERT_EQ(runs.count(), c.runs);
    EXPECT_EQ(runs.samples(), c.samples > 0 ? c.samples : 0);
    for (std::size_t run = 0; run < c.firsts.size(); ++run) {
      EXPECT_EQ(runs.first(static_cast<int>(run)), c.firsts[run]) << "run " << run;
    }
    EXPECT_EQ(runs.first(0), 0);
    EXPECT_EQ(runs.first(runs.count()), runs.samples());
    const int shortest = runs.count() == 0 ? 0 : runs.samples() / runs.count();
    for (int run = 0; run < runs.count(); ++run) {
      const int size = runs.first(run + 1) - runs.first(run);
      EXPECT_TRUE(size == shortest || size == shortest + 1) << "run " << run << " of " << size;
      EXPECT_GE(size, 1) << "run " << run;
    }
  }
}

// The threads a batch keeps busy: one per kSampleWorkPerThread of work, at least one, at most the
// loop's room (a room below one counts as one).
TEST(ThreadsWorth, OneThreadPerShareOfWorkWithinTheRoom) {
  struct Case {
    int samples;
    double work_per_sample;
    int max_threads;
    int threads;
  };
  const Case cases[] = {
      {0, kSampleWorkPerThread, 8, 1},
      {10, 0.0, 8, 1},
      {1, 2 * kSampleWorkPerThread - 1, 8, 1},
      {1, 2 * kSampleWorkPerThread, 8, 2},
      {3, kSampleWorkPerThread / 2, 8, 1},
      {4, kSampleWorkPerThread, 8, 4},
      {100, kSampleWorkPerThread, 8, 8},
      {100, kSampleWorkPerThread, 0, 1},
      {1 << 30, 1e12, 8, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(threads_worth(c.samples, c.work_per_sample, c.max_threads), c.threads)
        << c.samples << " samples of " << c.work_per_sample << ", room for " << c.max_threads;
  }
}

}  // namespace
