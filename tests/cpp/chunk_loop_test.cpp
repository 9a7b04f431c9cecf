#include "autograd/threads/chunk_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using velquor::nn::autograd::threads::for_each_chunk;
using velquor::nn::autograd::threads::kChunkFloats;
using velquor::nn::autograd::threads::kFloatsPerThread;
using velquor::nn::test::start_with_whole_teams;
using velquor::nn::test::ThreadCount;

// Every item is visited once, in runs that start where the chunk bounds say, whatever the team:
// passes below the threshold in one run, larger ones in chunks, items of one float and rows of many
// (one row larger than a chunk, too).
TEST(ChunkLoop, VisitsEveryItemOnceInFixedRuns) {
  start_with_whole_teams();
  const std::vector<std::pair<std::int64_t, std::int64_t>> passes = {
      {0, 1}, {1, 1}, {2 * kFloatsPerThread - 1, 1}, {2 * kFloatsPerThread, 1}, {1'000'003, 1},
      {1024, 256}, {1023, 300}, {600, kChunkFloats + 1}};
  for (const auto& [items, item_floats] : passes) {
    SCOPED_TRACE(::testing::Message() << items << " items of " << item_floats);
    std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> runs_by_threads;
    for (const int threads : {1, 3, 8}) {
      const ThreadCount scope(threads);
      std::vector<int> visits(static_cast<std::size_t>(items), 0);
      std::vector<std::pair<std::int64_t, std::int64_t>> runs;
      std::mutex runs_mutex;
      for_each_chunk(items, item_floats, [&](std::int64_t first, std::int64_t count) {
        for (std::int64_t i = first; i < first + count; ++i) ++visits[static_cast<std::size_t>(i)];
        const std::lock_guard<std::mutex> lock(runs_mutex);
        runs.emplace_back(first, count);
      });
      EXPECT_EQ(visits, std::vector<int>(static_cast<std::size_t>(items), 1));
      std::sort(runs.begin(), runs.end());
      runs_by_threads.push_back(runs);
    }
    EXPECT_EQ(runs_by_threads[0], runs_by_threads[1]);
    EXPECT_EQ(runs_by_threads[0], runs_by_threads[2]);
  }
}

}  // namespace
