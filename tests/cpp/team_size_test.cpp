#include "autograd/threads/team_size.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test_support.h"

namespace {

using velquor::nn::autograd::threads::TeamSize;
using velquor::nn::test::ThreadCount;
using std::chrono::milliseconds;
using Request = TeamSize::Request;

// Times an hour after the clock's epoch, where a fresh TeamSize's first retry is due at once.
const TeamSize::Clock::time_point kBase = TeamSize::Clock::time_point{} + std::chrono::hours(1);

// A TeamSize of its own for each test, on a whole team of eight threads.
class TeamSizeTest : public ::testing::Test {
 protected:
  // The size of the team for work bound by the processor, at kBase.
  int team_for(int useful_threads, double work = 0.0, int max_threads = 64) {
    return sizes_.team_for(Request::compute_bound(useful_threads, work, max_threads), kBase).size;
  }
  // The team for work of eight threads at `after` from kBase.
  TeamSize::Team team_at(milliseconds after, double work = 0.0) {
    return sizes_.team_for(Request::compute_bound(8, work, 64), kBase + after);
  }
  // A region of `threads` threads that is not a retry, `held_up` of them held up.
  void record_region(int threads, int held_up) { sizes_.record({threads, false}, held_up); }

  const ThreadCount threads_{8};
  TeamSize sizes_;
};

// One size for every team that is not one thread, so that the runtime keeps its threads; bound by
// the thread count and the loop's room.
TEST_F(TeamSizeTest, TeamsAreTheWholeThreadCountOrOneThread) {
  EXPECT_EQ(team_for(0), 1);
  EXPECT_EQ(team_for(1, TeamSize::kWorkWorthATeam), 1);
  EXPECT_EQ(team_for(2), 8);
  EXPECT_EQ(team_for(64), 8);
  EXPECT_EQ(team_for(8, 0.0, 3), 3);
  int inside = 0;
#pragma omp parallel num_threads(2)
  {
#pragma omp master
    inside = team_for(8, TeamSize::kWorkWorthATeam);
  }
  EXPECT_EQ(inside, 1);
}

TEST_F(TeamSizeTest, HeldUpThreadsShrinkTheTeamsAndCleanRegionsGrowThemAgain) {
  record_region(8, 3);  // alone, as when a kernel thread preempted them once
  EXPECT_EQ(team_for(8), 8);
  record_region(8, 4);  // again: the smaller count of the two is lost
  EXPECT_EQ(team_for(2), 5);
  record_region(5, 0);
  record_region(5, 1);  // under a limit one region is enough
  EXPECT_EQ(team_for(8), 4);
  for (int region = 0; region < TeamSize::kGrowAfter; ++region) {
    EXPECT_EQ(team_for(8), 4);
    record_region(4, 0);
  }
  EXPECT_EQ(team_for(8), 5);
  record_region(3, 0);  // a region below the limit (the loop's room) does not test it
  EXPECT_EQ(team_for(8), 5);
}

// Large work keeps its whole team while the others run on one thread, and tries it for them: its
// held-up threads keep the limit at one and put off the retries of two threads; a large region
// without one makes the teams whole again.
TEST_F(TeamSizeTest, LargeWorkKeepsItsWholeTeamWhenTheOthersRunOnOneThread) {
  record_region(8, 6);
  record_region(8, 6);
  EXPECT_EQ(team_for(8, TeamSize::kWorkWorthATeam), 2);  // a limit above one holds for all
  record_region(2, 1);
  const TeamSize::Team large = team_at(milliseconds(0), TeamSize::kWorkWorthATeam);
  EXPECT_EQ(large.size, 8);
  sizes_.record(large, 5);
  EXPECT_EQ(team_at(milliseconds(1)).size, 1);
  sizes_.record(team_at(milliseconds(2), TeamSize::kWorkWorthATeam), 0);
  EXPECT_EQ(team_for(8), 8);
}

// A memory-bound pass takes a team only while teams are whole, and never as a retry.
TEST_F(TeamSizeTest, MemoryBoundPassesGetTheWholeTeamOrOneThread) {
  const Request pass = Request::memory_bound();
  EXPECT_EQ(sizes_.team_for(pass, kBase).size, 8);
  record_region(8, 1);
  record_region(8, 1);
  EXPECT_EQ(team_for(8), 7);
  EXPECT_EQ(sizes_.team_for(pass, kBase).size, 1);
  record_region(7, 6);
  EXPECT_EQ(sizes_.team_for(pass, kBase).size, 1);  // a retry is due, and left to the others
  EXPECT_EQ(team_at(milliseconds(0)).size, 2);
}

// Cut down to one thread, the loops try two threads again after kFirstRetryWait, then after twice
// as long for each failed try, whether the retry region itself or a later one of two threads was
// held up; the wait comes back to kFirstRetryWait only when the teams are whole again.
TEST_F(TeamSizeTest, ASingleThreadTriesTwoAgainAfterGrowingWaits) {
  static_assert(TeamSize::kFirstRetryWait == milliseconds(2));
  record_region(8, 7);
  record_region(8, 7);
  TeamSize::Team retry = team_at(milliseconds(0));  // the first try comes at once
  EXPECT_TRUE(retry.retry);
  EXPECT_EQ(retry.size, 2);
  sizes_.record(retry, 1);
  EXPECT_EQ(team_at(milliseconds(3)).size, 1);
  retry = team_at(milliseconds(4));
  EXPECT_EQ(retry.size, 2);
  sizes_.record(retry, 0);
  EXPECT_EQ(team_for(8), 2);

  record_region(2, 1);  // two threads that do not hold
  EXPECT_EQ(team_at(milliseconds(11)).size, 1);
  retry = team_at(milliseconds(12));
  EXPECT_EQ(retry.size, 2);
  sizes_.record(retry, 0);
  for (int grown = 3; grown <= 8; ++grown) {
    for (int region = 0; region < TeamSize::kGrowAfter; ++region) record_region(grown - 1, 0);
    EXPECT_EQ(team_for(8), grown);
  }
  record_region(8, 7);
  record_region(8, 7);
  EXPECT_EQ(team_at(milliseconds(13)).size, 1);
  EXPECT_EQ(team_at(milliseconds(14)).size, 2);
}

// The state is the instance's own: a cut instance leaves another one whole.
TEST_F(TeamSizeTest, InstancesKeepStatesOfTheirOwn) {
  record_region(8, 3);
  record_region(8, 3);
  EXPECT_EQ(team_for(8), 5);
  TeamSize fresh;
  EXPECT_EQ(fresh.team_for(Request::compute_bound(8, 0.0, 64), kBase).size, 8);
}

}  // namespace
