/*
 * Tests run_in_team, which calls a body once for each index below a count, passing the index and
 * the number of the thread that runs it, on a team sized from a TeamSize::Request. The fixture
 * sets eight threads and makes the shared team sizes whole first, so the thread bounds checked
 * below hold however earlier tests left them.
 */
#include "autograd/threads/team_loop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using velquor::nn::autograd::threads::run_in_team;
using velquor::nn::autograd::threads::TeamSize;
using velquor::nn::test::ThreadCount;

// Eight threads, and teams as large, whatever a busy machine did to them before.
class TeamLoop : public ::testing::Test {
 protected:
  TeamLoop() { velquor::nn::test::start_with_whole_teams(); }
  const ThreadCount threads_{8};
};

// With zero work only the thread counts decide: under whole teams more than one useful thread gets
// the whole thread count, capped by max_threads.
TeamSize::Request request(int useful_threads, int max_threads) {
  return TeamSize::Request::compute_bound(useful_threads, 0.0, max_threads);
}

TEST_F(TeamLoop, EveryIndexRunsOnceOnAThreadOfTheTeam) {
  for (const auto& [useful_threads, max_threads] : {std::pair{1, 8}, std::pair{8, 3}, std::pair{8, 8}}) {
    std::vector<int> runs(1000, 0), threads(1000, -1);
    run_in_team(1000, request(useful_threads, max_threads), [&](std::int64_t i, int thread) {
      ++runs[static_cast<std::size_t>(i)];
      threads[static_cast<std::size_t>(i)] = thread;
    });
    EXPECT_EQ(runs, std::vector<int>(1000, 1));
    for (const int thread : threads) {
      EXPECT_GE(thread, 0);
      // One useful thread runs everything on thread 0; otherwise the team is bounded by
      // max_threads, so {8, 3} may use threads 0 to 2 only.
      EXPECT_LT(thread, useful_threads == 1 ? 1 : max_threads);
    }
  }
}

// An exception leaves the team and reaches the caller, with a team or without one.
TEST_F(TeamLoop, AnExceptionInTheBodyReachesTheCaller) {
  for (const int useful_threads : {1, 8}) {
    // The body throws at one index among a thousand, both on a single thread and inside a team of
    // eight.
    EXPECT_THROW(run_in_team(1000, request(useful_threads, 8),
                             [](std::int64_t i, int) {
                               if (i == 500) throw std::runtime_error("body failed");
                             }),
                 std::runtime_error);
  }
}

}  // namespace
