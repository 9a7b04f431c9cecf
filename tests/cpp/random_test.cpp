/*
 * Tests the shared random engine and the per-thread generator. set_seed reseeds the shared
 * Mersenne Twister engine, which is reached only through a SharedRngLock, and it also reseeds the
 * calling thread's generator. thread_srand and thread_rand drive a per-thread linear congruential
 * sequence, which is compared with reference_rand. The fork test keeps one thread holding the lock
 * in long bursts while it forks children that must each draw once and exit.
 */
#include "autograd/random.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using velquor::nn::autograd::set_seed;
using velquor::nn::autograd::SharedRngLock;
using velquor::nn::autograd::SharedRngLock;
using velquor::nn::autograd::thread_rand;
using velquor::nn::autograd::thread_srand;
using velquor::nn::test::reference_rand;

// Takes count successive thread_rand values on the calling thread, in draw order, so the whole
// sequence is compared and not just one value.
std::vector<int> draw(int count) {
  std::vector<int> values;
  for (int i = 0; i < count; ++i) values.push_back(thread_rand());
  return values;
}

TEST(SharedRng, SetSeedGivesTheStandardMersenneTwisterSequence) {
  // Seeds 0 and 4294967295 are the two ends of the unsigned range, and each gets five draws from a
  // std::mt19937 built with the same seed.
  for (const unsigned int seed : {7u, 0u, 4294967295u}) {
    SCOPED_TRACE(seed);
    set_seed(seed);
    std::mt19937 reference(seed);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(SharedRngLock().engine()(), reference());
  }
}

TEST(ThreadRand, FollowsTheLinearCongruentialSequence) {
  for (const unsigned int seed : {0u, 1u, 12345u, 4294967295u}) {
    SCOPED_TRACE(seed);
    thread_srand(seed);
    EXPECT_EQ(draw(6), reference_rand(seed, 6));
  }
}

TEST(ThreadRand, SetSeedSeedsItToo) {
  // Seeding the thread generator with 3 first means a match with reference_rand(42) can only come
  // from set_seed reseeding it.
  thread_srand(3);
  set_seed(42);
  EXPECT_EQ(draw(4), reference_rand(42, 4));
}

TEST(ThreadRand, EachThreadHasItsOwnState) {
  thread_srand(5);
  const std::vector<int> expected = reference_rand(5, 4);
  EXPECT_EQ(thread_rand(), expected[0]);

  std::vector<int> fresh_thread, seeded_thread;
  std::thread([&] {
    fresh_thread = draw(3);  // never seeded: as if seeded with 1
    set_seed(99);
    seeded_thread = draw(3);
  }).join();
  EXPECT_EQ(fresh_thread, reference_rand(1, 3));
  EXPECT_EQ(seeded_thread, reference_rand(99, 3));

  // The other thread's draws and seeding did not move this thread's generator.
  EXPECT_EQ(draw(3), std::vector<int>(expected.begin() + 1, expected.end()));
}

// A fork while another thread holds the engine must not hand the child a held engine: the
// child's first draw would wait forever.
TEST(SharedRng, AChildForkedWhileAnotherThreadDrawsCanDraw) {
  std::atomic<bool> stop{false};
  // Each pass holds the lock for 100000 draws and drops it only briefly, so most forks land while
  // the engine is held.
  std::thread drawing([&stop] {
    while (!stop.load()) {
      const SharedRngLock rng;
      for (int i = 0; i < 100000; ++i) rng.engine()();
    }
  });
  std::vector<int> stuck_or_failed;
  for (int child = 0; child < 20; ++child) {
    const pid_t pid = fork();
    if (pid == 0) {
      SharedRngLock{}.engine()();
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    pid_t done = 0;
    // Polls at most 400 times, 5 ms apart (about two seconds), before the child counts as stuck.
    for (int wait = 0; wait < 400 && done == 0; ++wait) {
      done = waitpid(pid, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A stuck child is killed and then reaped with a blocking wait, so no child process outlives
    // the loop.
    if (done == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    // Hanging, a signal exit and a nonzero exit status each count as a failure for that child
    // index.
    if (done == 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) stuck_or_failed.push_back(child);
  }
  stop.store(true);
  drawing.join();
  EXPECT_EQ(stuck_or_failed, std::vector<int>{});
}

}  // namespace
