/*
 * Tests StepLR, which holds a shared_ptr to an SGD optimizer and multiplies its learning rate by
 * gamma on every step_size-th call of step. The tests check the rate after each call, how two
 * schedulers compound on one optimizer, the ownership it keeps, and the arguments it refuses.
 */
#include "core/scheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "core/optimizer.h"

namespace {

using velquor::nn::core::SGD;
using velquor::nn::core::StepLR;

// The learning rate after each call of step, from 0.1, as the decays compound in float32.
std::vector<float> rates(int step_size, float gamma, int calls) {
  // Worked for step_size 2 from 0.1: calls 1 to 4 give 0.1, 0.05, 0.05, 0.025, matching the float
  // products listed in the test.
  auto sgd = std::make_shared<SGD>(0.1f);
  StepLR scheduler(sgd, step_size, gamma);
  std::vector<float> seen;
  for (int i = 0; i < calls; ++i) {
    scheduler.step();
    seen.push_back(sgd->get_lr());
  }
  return seen;
}

TEST(StepLR, DecaysOnEveryStepSizeThCall) {
  const float lr = 0.1f;
  EXPECT_EQ(rates(2, 0.5f, 4), (std::vector<float>{lr, lr * 0.5f, lr * 0.5f, lr * 0.5f * 0.5f}));
  EXPECT_EQ(rates(1, 0.5f, 2), (std::vector<float>{lr * 0.5f, lr * 0.5f * 0.5f}));
  EXPECT_EQ(rates(1, 2.0f, 1), (std::vector<float>{lr * 2.0f}));
  EXPECT_EQ(rates(1, 0.0f, 2), (std::vector<float>{0.0f, 0.0f}));
  // A negative period gives the same sequence as its magnitude.
  EXPECT_EQ(rates(-3, 0.5f, 9), rates(3, 0.5f, 9));
}

TEST(StepLR, TwoSchedulersCompoundOnOneOptimizer) {
  auto sgd = std::make_shared<SGD>(1.0f);
  // Each scheduler multiplies the optimizer's current rate, so halving then a tenth gives
  // 1·0.5·0.1 in that order.
  StepLR halve(sgd, 1, 0.5f);
  StepLR tenth(sgd, 1, 0.1f);
  halve.step();
  tenth.step();
  EXPECT_EQ(sgd->get_lr(), (1.0f * 0.5f) * 0.1f);
}

TEST(StepLR, KeepsItsOptimizerAlive) {
  auto sgd = std::make_shared<SGD>(1.0f);
  StepLR scheduler(sgd, 1, 0.5f);
  const std::weak_ptr<SGD> watch = sgd;
  // Once the test drops its own reference, only the scheduler's shared_ptr keeps the SGD alive,
  // and step still acts on it.
  sgd.reset();
  scheduler.step();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(scheduler.optimizer()->get_lr(), 0.5f);
}

TEST(StepLR, RefusesAZeroPeriodAndANullOptimizer) {
  // Both constructions throw invalid_argument.
  EXPECT_THROW(StepLR(std::make_shared<SGD>(1.0f), 0, 0.5f), std::invalid_argument);
  EXPECT_THROW(StepLR(nullptr, 1, 0.5f), std::invalid_argument);
}

}  // namespace
