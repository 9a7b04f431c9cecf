#include "autograd/threads/team_size.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using velquor::nn::autograd::threads::HeldUpClock;
using velquor::nn::autograd::threads::run_in_team;
using velquor::nn::autograd::threads::TeamSize;
using velquor::nn::test::ThreadCount;

// Starts and ends each test without a limit, whatever the machine did to the teams before.
class TeamSizeTest : public ::testing::Test {
 protected:
  TeamSizeTest() { TeamSize::reset(); }
  ~TeamSizeTest() override { TeamSize::reset(); }
  const ThreadCount threads_{8};
};

// A region of `threads` threads that is not a retry.
TeamSize::Team small_region(int threads) { return {threads, false}; }

int team_for(int wanted, double work = 0.0, int max_threads = 64) {
  return TeamSize::team_for({wanted, work, max_threads}).size;
}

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
  TeamSize::record(small_region(8), 3);  // alone, as when a kernel thread preempted them once
  EXPECT_EQ(team_for(8), 8);
  TeamSize::record(small_region(8), 4);  // again: the smaller count of the two is lost
  EXPECT_EQ(team_for(2), 5);
  TeamSize::record(small_region(5), 0);
  TeamSize::record(small_region(5), 1);  // under a limit one region is enough
  EXPECT_EQ(team_for(8), 4);
  for (int region = 0; region < TeamSize::kGrowAfter; ++region) {
    EXPECT_EQ(team_for(8), 4);
    TeamSize::record(small_region(4), 0);
  }
  EXPECT_EQ(team_for(8), 5);
  TeamSize::record(small_region(3), 0);  // a region below the limit (the loop's room) does not test it
  EXPECT_EQ(team_for(8), 5);
}

// Times far from now, so that only the times a test gives count.
const TeamSize::Clock::time_point kBase = TeamSize::Clock::now() + std::chrono::hours(1);

TeamSize::Team team_at(std::chrono::milliseconds after, double work = 0.0) {
  return TeamSize::team_for({8, work, 64}, kBase + after);
}

using std::chrono::milliseconds;

// Large work keeps its whole team while the others run on one thread, and tries it for them: its
// held-up threads keep the limit at one and put off the retries of two threads; a large region
// without one makes the teams whole again.
TEST_F(TeamSizeTest, LargeWorkKeepsItsWholeTeamWhenTheOthersRunOnOneThread) {
  TeamSize::record(small_region(8), 6);
  TeamSize::record(small_region(8), 6);
  EXPECT_EQ(team_for(8, TeamSize::kWorkWorthATeam), 2);  // a limit above one holds for all
  TeamSize::record(small_region(2), 1);
  const TeamSize::Team large = team_at(milliseconds(0), TeamSize::kWorkWorthATeam);
  EXPECT_EQ(large.size, 8);
  TeamSize::record(large, 5);
  EXPECT_EQ(team_at(milliseconds(1)).size, 1);
  TeamSize::record(team_at(milliseconds(2), TeamSize::kWorkWorthATeam), 0);
  EXPECT_EQ(team_for(8), 8);
}

// A memory-bound pass takes a team only while teams are whole, and never as a retry.
TEST_F(TeamSizeTest, OnlyWholeTeamsOrOneThread) {
  const TeamSize::Request pass{8, 0.0, 64, true};
  EXPECT_EQ(TeamSize::team_for(pass).size, 8);
  TeamSize::record(small_region(8), 1);
  TeamSize::record(small_region(8), 1);
  EXPECT_EQ(team_for(8), 7);
  EXPECT_EQ(TeamSize::team_for(pass).size, 1);
  TeamSize::record(small_region(7), 6);
  EXPECT_EQ(TeamSize::team_for(pass, kBase).size, 1);  // a retry is due, and left to the others
  EXPECT_EQ(team_at(milliseconds(0)).size, 2);
}

// Cut down to one thread, the loops try two threads again after kFirstRetry, then after twice as
// long for each failed try, whether the retry region itself or a later one of two threads was held
// up; the wait comes back to kFirstRetry only when the teams are whole again.
TEST_F(TeamSizeTest, ASingleThreadTriesTwoAgainAtGrowingIntervals) {
  static_assert(TeamSize::kFirstRetry == milliseconds(2));
  TeamSize::record(small_region(8), 7);
  TeamSize::record(small_region(8), 7);
  TeamSize::Team retry = team_at(milliseconds(0));  // the first try comes at once
  EXPECT_TRUE(retry.retry);
  EXPECT_EQ(retry.size, 2);
  TeamSize::record(retry, 1);
  EXPECT_EQ(team_at(milliseconds(3)).size, 1);
  retry = team_at(milliseconds(4));
  EXPECT_EQ(retry.size, 2);
  TeamSize::record(retry, 0);
  EXPECT_EQ(team_for(8), 2);

  TeamSize::record(small_region(2), 1);  // two threads that do not hold
  EXPECT_EQ(team_at(milliseconds(11)).size, 1);
  retry = team_at(milliseconds(12));
  EXPECT_EQ(retry.size, 2);
  TeamSize::record(retry, 0);
  for (int grown = 3; grown <= 8; ++grown) {
    for (int region = 0; region < TeamSize::kGrowAfter; ++region) TeamSize::record(small_region(grown - 1), 0);
    EXPECT_EQ(team_for(8), grown);
  }
  TeamSize::record(small_region(8), 7);
  TeamSize::record(small_region(8), 7);
  EXPECT_EQ(team_at(milliseconds(13)).size, 1);
  EXPECT_EQ(team_at(milliseconds(14)).size, 2);
}

// Pins the calling thread to the processor it runs on for the scope's life.
class PinnedToOneProcessor {
 public:
  PinnedToOneProcessor() {
    pthread_getaffinity_np(pthread_self(), sizeof(previous_), &previous_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
    processor_ = one;
  }
  ~PinnedToOneProcessor() { pthread_setaffinity_np(pthread_self(), sizeof(previous_), &previous_); }
  PinnedToOneProcessor(const PinnedToOneProcessor&) = delete;
  PinnedToOneProcessor& operator=(const PinnedToOneProcessor&) = delete;

  const cpu_set_t& processor() const { return processor_; }

 private:
  cpu_set_t previous_{};
  cpu_set_t processor_{};
};

void spin_for(std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
  }
}

// Whether `held_up` is false at least once in several tries: on a busy machine any one try may be
// preempted.
template <class HeldUp>
bool not_held_up_once(const HeldUp& held_up) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (!held_up()) return true;
  }
  return false;
}

TEST(HeldUpClock, CountsOnlyTimeTakenByOtherWorkOfTheMachine) {
  using Clock = HeldUpClock::Clock;
  EXPECT_TRUE(not_held_up_once([] { return HeldUpClock(Clock::now()).held_up(); }));
  // Time off the processor without a preemption is not other work's doing: a late start (as when
  // the host of a virtual machine ran something else), a sleep.
  EXPECT_TRUE(not_held_up_once([] { return HeldUpClock(Clock::now() - std::chrono::seconds(1)).held_up(); }));
  EXPECT_TRUE(not_held_up_once([] {
    HeldUpClock sleeper(Clock::now());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return sleeper.held_up();
  }));

  // Sharing one processor with a busy thread is.
  const PinnedToOneProcessor pinned;
  HeldUpClock shared(Clock::now());
  std::thread busy([&pinned] {
    pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &pinned.processor());
    spin_for(std::chrono::milliseconds(60));
  });
  spin_for(std::chrono::milliseconds(60));
  busy.join();
  EXPECT_TRUE(shared.held_up());
}

TEST_F(TeamSizeTest, EveryIndexRunsOnceOnAThreadOfTheTeam) {
  for (const auto& [wanted, max_threads] : {std::pair{1, 8}, std::pair{8, 3}, std::pair{8, 8}}) {
    std::vector<int> runs(1000, 0), threads(1000, -1);
    run_in_team(1000, {wanted, 0.0, max_threads}, [&](std::int64_t i, int thread) {
      ++runs[static_cast<std::size_t>(i)];
      threads[static_cast<std::size_t>(i)] = thread;
    });
    EXPECT_EQ(runs, std::vector<int>(1000, 1));
    for (const int thread : threads) {
      EXPECT_GE(thread, 0);
      EXPECT_LT(thread, wanted == 1 ? 1 : max_threads);
    }
  }
}

// An exception leaves the team and reaches the caller, with a team or without one.
TEST_F(TeamSizeTest, AnExceptionInTheBodyReachesTheCaller) {
  for (const int wanted : {1, 8}) {
    EXPECT_THROW(run_in_team(1000, {wanted, 0.0, 8},
                             [](std::int64_t i, int) {
                               if (i == 500) throw std::runtime_error("body failed");
                             }),
                 std::runtime_error);
  }
}

}  // namespace
