/*
 * Checks that InterruptionPoll runs its check on every poll with a zero interval, skips it within
 * an hour's interval, and polls without a check without throwing.
 */
#include "core/interruption_poll.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using velquor::nn::core::InterruptionPoll;

TEST(InterruptionPoll, ChecksOnlyOnceItsIntervalHasPassed) {
  int calls = 0;
  const auto count = [&calls] { ++calls; };
  InterruptionPoll every_time(count, std::chrono::nanoseconds(0));
  for (int i = 0; i < 3; ++i) every_time.poll();
  EXPECT_EQ(calls, 3);
  // A thousand polls end well inside the hour, so calls stays at the three from above.
  InterruptionPoll hourly(count, std::chrono::hours(1));
  for (int i = 0; i < 1000; ++i) hourly.poll();
  EXPECT_EQ(calls, 3);
  InterruptionPoll without_check;
  EXPECT_NO_THROW(without_check.poll());
}

}  // namespace
