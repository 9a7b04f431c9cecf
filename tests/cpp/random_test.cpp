#include "autograd/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using velquor::nn::autograd::set_seed;
using velquor::nn::autograd::shared_rng;
using velquor::nn::autograd::thread_rand;
using velquor::nn::autograd::thread_srand;
using velquor::nn::test::reference_rand;

std::vector<int> draw(int count) {
  std::vector<int> values;
  for (int i = 0; i < count; ++i) values.push_back(thread_rand());
  return values;
}

TEST(SharedRng, SetSeedGivesTheStandardMersenneTwisterSequence) {
  for (const unsigned int seed : {7u, 0u, 4294967295u}) {
    SCOPED_TRACE(seed);
    set_seed(seed);
    std::mt19937 reference(seed);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(shared_rng()(), reference());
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

}  // namespace
