#include "autograd/ops/parallel_team.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using velquor::nn::autograd::ops::HeldUpClock;
using velquor::nn::autograd::ops::run_in_team;
using velquor::nn::autograd::ops::TeamSize;
using velquor::nn::test::ThreadCount;

// Starts and ends each test without a limit, whatever the machine did to the teams before.
class TeamSizeTest : public ::testing::Test {
 protected:
  TeamSizeTest() { TeamSize::reset(); }
  ~TeamSizeTest() override { TeamSize::reset(); }
  const ThreadCount threads_{8};
};

TEST_F(TeamSizeTest, TeamsAreBoundByTheWorkAndTheThreadCount) {
  EXPECT_EQ(TeamSize::team_for(3), 3);
  EXPECT_EQ(TeamSize::team_for(64), 8);
  EXPECT_EQ(TeamSize::team_for(0), 1);
  int inside = 0;
#pragma omp parallel num_threads(2)
  {
#pragma omp master
    inside = TeamSize::team_for(8);
  }
  EXPECT_EQ(inside, 1);
}

TEST_F(TeamSizeTest, HeldUpThreadsShrinkTheTeamsAndCleanRegionsGrowThemAgain) {
  TeamSize::record(8, 3);
  EXPECT_EQ(TeamSize::team_for(8), 5);
  EXPECT_EQ(TeamSize::team_for(4), 4);
  TeamSize::record(2, 1);  // one held up in a small team: one thread less for all
  EXPECT_EQ(TeamSize::team_for(8), 4);
  for (int region = 0; region < TeamSize::kGrowAfter; ++region) {
    EXPECT_EQ(TeamSize::team_for(8), 4);
    TeamSize::record(4, 0);
  }
  EXPECT_EQ(TeamSize::team_for(8), 5);
  TeamSize::record(3, 0);  // a region below the limit does not test it
  EXPECT_EQ(TeamSize::team_for(8), 5);
}

// Cut down to one thread, the loops try two threads again after kFirstRetry loops, then after
// twice as many for each failed try; a try that goes well lifts the limit.
TEST_F(TeamSizeTest, ASingleThreadTriesTwoAgainAtGrowingIntervals) {
  TeamSize::record(8, 7);
  const auto loops_until_a_retry = [] {
    int loops = 1;
    while (TeamSize::team_for(8) == 1) ++loops;
    return loops;
  };
  EXPECT_EQ(loops_until_a_retry(), TeamSize::kFirstRetry);
  TeamSize::record(2, 1);
  EXPECT_EQ(loops_until_a_retry(), 2 * TeamSize::kFirstRetry);
  TeamSize::record(2, 0);
  EXPECT_EQ(TeamSize::team_for(8), 2);
}

TEST(HeldUpClock, CountsTheTimeAThreadWasKeptFromRunning) {
  // A thread that runs on at once is not held up. On a busy machine any single reading may be
  // preempted, so it is enough that one of several is not.
  bool ever_running = false;
  for (int attempt = 0; attempt < 50 && !ever_running; ++attempt) {
    ever_running = !HeldUpClock(HeldUpClock::Clock::now()).held_up();
  }
  EXPECT_TRUE(ever_running);
  const auto now = HeldUpClock::Clock::now();
  EXPECT_TRUE(HeldUpClock(now - std::chrono::seconds(1)).held_up());  // a late start
  const HeldUpClock sleeper(HeldUpClock::Clock::now());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // off the processor, like a descheduled thread
  EXPECT_TRUE(sleeper.held_up());
}

TEST_F(TeamSizeTest, EveryIndexRunsOnceOnAThreadOfTheTeam) {
  for (const int wanted : {1, 3, 8}) {
    std::vector<int> runs(1000, 0), threads(1000, -1);
    run_in_team(1000, wanted, [&](std::int64_t i, int thread) {
      ++runs[static_cast<std::size_t>(i)];
      threads[static_cast<std::size_t>(i)] = thread;
    });
    EXPECT_EQ(runs, std::vector<int>(1000, 1));
    for (const int thread : threads) {
      EXPECT_GE(thread, 0);
      EXPECT_LT(thread, wanted);
    }
  }
}

// An exception leaves the team and reaches the caller, with a team or without one.
TEST_F(TeamSizeTest, AnExceptionInTheBodyReachesTheCaller) {
  for (const int wanted : {1, 8}) {
    EXPECT_THROW(run_in_team(1000, wanted,
                             [](std::int64_t i, int) {
                               if (i == 500) throw std::runtime_error("body failed");
                             }),
                 std::runtime_error);
  }
}

}  // namespace
