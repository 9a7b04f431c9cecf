/*
 * Checks SGD, Adam and AdamW against element-by-element float references and against their rules
 * for binding parameters. A list of Tensor pointers is bound with set_parameters, gradients are
 * written into each tensor's grad buffer, and step() updates data in place; the Adam pair also
 * keeps per-parameter first and second moment buffers and a step count, read through moments().
 * The main test runs each rule on one thread and on eight, within a ThreadCount scope, and demands
 * identical bits over six steps. The other tests cover frozen tensors, rebinding, unbound steps,
 * sizing in zero_grad, null refusal and size checks made before any write.
 */
#include "core/optimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "autograd/threads/chunk_loop.h"
#include "test_support.h"

namespace {

using velquor::nn::autograd::Shape;
using velquor::nn::autograd::Tensor;
using velquor::nn::core::Adam;
using velquor::nn::core::AdamW;
using velquor::nn::core::Optimizer;
using velquor::nn::core::SGD;
using velquor::nn::test::start_with_whole_teams;
using velquor::nn::test::ThreadCount;
using velquor::nn::test::values_of;

// A parameter size that the optimizers' steps split into chunks.
constexpr std::int64_t kChunked = 2 * velquor::nn::autograd::threads::kFloatsPerThread + 37;

// The update rules written out element by element, one rounded operation at a time.
struct ReferenceState {
  // p is the parameter, m and v the first and second moments, and t the step count; t is raised
  // before the bias corrections, so the first call uses t = 1.
  std::vector<float> p, m, v;
  int t = 0;
};

void reference_sgd(ReferenceState& s, const std::vector<float>& g, float lr) {
  // The product g * lr is rounded before the subtraction, and that order must match the engine for
  // the bit-for-bit comparison to hold.
  for (std::size_t j = 0; j < s.p.size(); ++j) s.p[j] = s.p[j] - (g[j] * lr);
}

// `decay` < 0 selects Adam; otherwise AdamW with the decay term of the flag `decay` > 0 marks.
void reference_adam_family(ReferenceState& s, const std::vector<float>& g, float lr,
                           float weight_decay, int decay) {
  const float beta1 = 0.9f, beta2 = 0.999f, eps = 1e-8f;
  s.t = s.t + 1;
  // On step 1, b1t = 0.9 and c1 = 0.1, while m = 0.1 * g, so m / c1 gives back g. For g = 2, v =
  // 0.004 and sqrt(v / c2) = 2, so the update is lr * 2 / 2 = lr.
  const float b1t = std::pow(beta1, static_cast<float>(s.t));
  const float b2t = std::pow(beta2, static_cast<float>(s.t));
  const float c1 = 1 - b1t, c2 = 1 - b2t;
  for (std::size_t j = 0; j < s.p.size(); ++j) {
    s.m[j] = (1 - beta1) * g[j] + beta1 * s.m[j];
    s.v[j] = (g[j] * g[j]) * (1 - beta2) + beta2 * s.v[j];
    // Adam multiplies by lr before dividing by the root. AdamW divides first, then multiplies by
    // lr and adds d. The two roundings differ, so the branches are not interchangeable even when d
    // is 0.
    if (decay < 0) {
      s.p[j] = s.p[j] - ((s.m[j] / c1) * lr) / (std::sqrt(s.v[j] / c2) + eps);
    } else {
      // d uses p before the update; with decay 0 the term is exactly 0 and only the order of
      // operations sets AdamW apart.
      const float d = decay > 0 ? (lr * weight_decay) * s.p[j] : 0.0f;
      s.p[j] = s.p[j] - ((s.m[j] / c1) / (std::sqrt(s.v[j] / c2) + eps) * lr + d);
    }
  }
}

// Each case pairs a factory for the engine's optimizer with a reference closure that shares lr and
// wd; decay_flag is the third Tensor constructor argument, so in the flagged AdamW case every
// parameter is marked.
struct RuleCase {
  const char* name;
  std::function<std::unique_ptr<Optimizer>()> make;
  std::function<void(ReferenceState&, const std::vector<float>&)> reference;
  bool decay_flag;
};

// Parameters of several sizes (vector bodies and scalar tails, and one that the step splits into
// chunks, NOTE [ Element-wise passes ]) stepped over several iterations with fresh gradients, on
// one thread and on several: the engine must give the reference's bits.
TEST(Optimizer, UpdatesMatchTheRulesBitForBit) {
  start_with_whole_teams();
  const float lr = 0.01f;
  const float wd = 0.05f;
  const RuleCase cases[] = {
      {"SGD", [&] { return std::make_unique<SGD>(lr); },
       [&](ReferenceState& s, const std::vector<float>& g) { reference_sgd(s, g, lr); }, false},
      {"Adam", [&] { return std::make_unique<Adam>(lr); },
       [&](ReferenceState& s, const std::vector<float>& g) {
         reference_adam_family(s, g, lr, 0.0f, -1);
       },
       false},
      {"AdamW without decay flag", [&] { return std::make_unique<AdamW>(lr, wd); },
       [&](ReferenceState& s, const std::vector<float>& g) {
         reference_adam_family(s, g, lr, wd, 0);
       },
       false},
      {"AdamW with decay flag", [&] { return std::make_unique<AdamW>(lr, wd); },
       [&](ReferenceState& s, const std::vector<float>& g) {
         reference_adam_family(s, g, lr, wd, 1);
       },
       true},
  };
  // Sizes 1, 5, 8 and 37 mix vector bodies with scalar tails, and kChunked is large enough that
  // the step splits it into chunks.
  const std::int64_t sizes[] = {1, 5, 8, 37, kChunked};
  for (const RuleCase& c : cases) {
    for (const int threads : {1, 8}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << threads << " threads");
      const ThreadCount scope(threads);
      // The seed is the same for every case and thread count, so both runs of a rule draw the same
      // values and any difference comes from the engine.
      std::mt19937 rng(5);
      std::normal_distribution<float> normal;
      std::vector<std::unique_ptr<Tensor>> params;
      std::vector<ReferenceState> expected;
      for (const std::int64_t n : sizes) {
        params.push_back(std::make_unique<Tensor>(Shape{n}, true, c.decay_flag));
        ReferenceState s{std::vector<float>(n), std::vector<float>(n), std::vector<float>(n)};
        // Each draw goes into both the tensor and its reference, so the two start from identical
        // bits.
        for (std::int64_t j = 0; j < n; ++j) s.p[j] = params.back()->data.data()[j] = normal(rng);
        expected.push_back(s);
      }
      std::vector<Tensor*> list;
      for (const auto& p : params) list.push_back(p.get());
      const std::unique_ptr<Optimizer> optimizer = c.make();
      optimizer->set_parameters(list);
      for (int step = 0; step < 6; ++step) {
        optimizer->zero_grad();
        for (std::size_t i = 0; i < params.size(); ++i) {
          std::vector<float> g(params[i]->data.size());
          for (float& x : g) x = normal(rng);
          // At step 3 the gradient is all zero; the moments still decay and, after earlier steps,
          // m is nonzero, so the Adam rules still move the parameters.
          if (step == 3) g.assign(g.size(), 0.0f);  // a zero gradient too
          std::copy(g.begin(), g.end(), params[i]->grad.data());
          c.reference(expected[i], g);
        }
        optimizer->step();
        for (std::size_t i = 0; i < params.size(); ++i) {
          // ASSERT ends this case at the first step whose bits differ, which names the step and
          // the parameter.
          ASSERT_EQ(values_of(params[i]->data), expected[i].p) << "step " << step << " param " << i;
        }
      }
    }
  }
}

TEST(SGD, SkipsParametersWithoutGradientAndStepsNothingUnbound) {
  Tensor p({1}, true);
  p.data.data()[0] = 1.0f;
  p.grad.data()[0] = 2.0f;
  Tensor frozen({1}, true);
  frozen.data.data()[0] = 1.0f;
  frozen.grad.data()[0] = 2.0f;
  frozen.requires_grad = false;
  SGD sgd(0.1f);
  // A step with nothing bound changes nothing; after binding, p moves to 1 - 2 * 0.1 = 0.8 and the
  // tensor without requires_grad stays at 1.
  sgd.step();
  sgd.set_parameters({&p, &frozen});
  sgd.step();
  EXPECT_EQ(p.data.data()[0], 0.8f);
  EXPECT_EQ(frozen.data.data()[0], 1.0f);
}

TEST(Adam, FirstStepMovesByAboutTheLearningRate) {
  Tensor p({2}, true);
  p.data.fill(1.0f);
  p.grad.data()[0] = 2.0f;  // the second element has a zero gradient: it does not move
  Adam adam(0.001f);
  adam.set_parameters({&p});
  adam.step();
  EXPECT_EQ(adam.moments().step_count(), 1);
  // m = 0.1 * 2 = 0.2 and v = 0.001 * 4 = 0.004; the bias-corrected step is 0.001 * 2 / 2, so p
  // goes from 1 to about 0.999.
  EXPECT_NEAR(adam.moments().first(0).data()[0], 0.2f, 1e-6f);
  EXPECT_NEAR(adam.moments().second(0).data()[0], 0.004f, 1e-7f);
  EXPECT_NEAR(p.data.data()[0], 0.999f, 1e-6f);
  // A zero gradient leaves m and v at 0, and 0 / (0 + eps) moves nothing.
  EXPECT_EQ(p.data.data()[1], 1.0f);
}

TEST(AdamW, ZeroGradientDecaysOnlyFlaggedParameters) {
  Tensor flagged({1}, true, true);
  Tensor plain({1}, true, false);
  flagged.data.fill(1.0f);
  plain.data.fill(1.0f);
  AdamW adamw(0.001f, 0.01f);
  adamw.set_parameters({&flagged, &plain});
  adamw.step();
  // With a zero gradient only the decay term moves a value: 1 - (0.001 * 0.01) * 1 for the flagged
  // tensor, rounded the way the engine rounds it.
  EXPECT_EQ(flagged.data.data()[0], 1.0f - (0.001f * 0.01f) * 1.0f);
  EXPECT_EQ(plain.data.data()[0], 1.0f);
}

TEST(Optimizer, RebindingKeepsAdamStateAndRestartsAdamW) {
  Tensor a({3}, true);
  Tensor b({2}, true);
  a.grad.fill(1.0f);
  b.grad.fill(1.0f);
  Adam adam(0.1f);
  AdamW adamw(0.1f, 0.0f);
  // Both optimizers are bound, stepped once with gradient 1, then bound again to the same list in
  // the same order.
  for (Optimizer* optimizer : std::vector<Optimizer*>{&adam, &adamw}) {
    optimizer->set_parameters({&a, &b});
    optimizer->step();
    optimizer->set_parameters({&a, &b});
  }
  // Adam keeps its step count and moments across the identical rebinding, while AdamW goes back to
  // zero moments and count 0.
  EXPECT_EQ(adam.moments().step_count(), 1);
  EXPECT_NE(adam.moments().first(0).data()[0], 0.0f);
  EXPECT_EQ(adamw.moments().step_count(), 0);
  EXPECT_EQ(values_of(adamw.moments().first(0)), std::vector<float>(3, 0.0f));

  // Same count, other sizes: Adam's moments cannot serve the new tensors and restart.
  adam.set_parameters({&b, &a});
  // The new list has sizes 2 and 3 in place of 3 and 2, so the moments are rebuilt at the new
  // sizes and filled with zero.
  EXPECT_EQ(adam.moments().step_count(), 0);
  EXPECT_EQ(adam.moments().first(0).size(), 2);
  EXPECT_EQ(values_of(adam.moments().second(1)), std::vector<float>(3, 0.0f));
}

TEST(Optimizer, StepUnboundAdvancesOnlyTheStepCount) {
  Adam adam(0.1f);
  AdamW adamw(0.1f, 0.1f);
  // With nothing bound, each step still advances the count: one step for Adam, two for AdamW, and
  // no moment slots are created.
  adam.step();
  adamw.step();
  adamw.step();
  EXPECT_EQ(adam.moments().step_count(), 1);
  EXPECT_EQ(adamw.moments().step_count(), 2);
  EXPECT_EQ(adam.moments().size(), 0u);
}

TEST(Optimizer, ZeroGradSizesAndClearsTrainableGradientsOnly) {
  Tensor sized({3}, true);
  sized.grad.fill(4.0f);
  Tensor missing({2});
  missing.requires_grad = true;  // no gradient buffer yet
  Tensor frozen({2}, true);
  frozen.grad.fill(4.0f);
  frozen.requires_grad = false;
  SGD sgd(0.1f);
  sgd.set_parameters({&sized, &missing, &frozen});
  // missing has a zero grad buffer of its data's size afterwards, and frozen keeps its 4s because
  // requires_grad is false.
  sgd.zero_grad();
  EXPECT_EQ(values_of(sized.grad), std::vector<float>(3, 0.0f));
  EXPECT_EQ(values_of(missing.grad), std::vector<float>(2, 0.0f));
  EXPECT_EQ(values_of(frozen.grad), std::vector<float>(2, 4.0f));
}

TEST(Optimizer, RefusesNullParametersAndKeepsTheBinding) {
  Tensor p({1}, true);
  Adam adam(0.1f);
  adam.set_parameters({&p});
  // A null in the list throws invalid_argument; the earlier binding of p and its single moment
  // slot remain.
  EXPECT_THROW(adam.set_parameters({&p, nullptr}), std::invalid_argument);
  EXPECT_EQ(adam.parameters(), std::vector<Tensor*>{&p});
  EXPECT_EQ(adam.moments().size(), 1u);
}

// A parameter re-shaped after binding no longer fits its moments: step refuses before
// touching anything instead of running past a buffer.
TEST(Optimizer, StepRefusesParametersThatChangedSize) {
  Tensor grown({2}, true);
  Tensor other({2}, true);
  other.data.fill(1.0f);
  other.grad.fill(1.0f);
  Adam adam(0.1f);
  AdamW adamw(0.1f, 0.1f);
  SGD sgd(0.1f);
  for (Optimizer* optimizer : std::vector<Optimizer*>{&adam, &adamw}) {
    optimizer->set_parameters({&other, &grown});
  }
  // grown now holds 5 elements while its moments hold 2.
  grown.resize({5});
  grown.grad.fill(1.0f);
  EXPECT_THROW(adam.step(), std::runtime_error);
  EXPECT_THROW(adamw.step(), std::runtime_error);
  // other comes first in the list yet is unchanged, so the size check runs over all parameters
  // before any update.
  EXPECT_EQ(values_of(other.data), std::vector<float>(2, 1.0f));

  Tensor stale({2});
  stale.requires_grad = true;  // set without a gradient buffer
  // SGD has no moments; here the failure is stale's missing gradient buffer, and again other is
  // left alone.
  sgd.set_parameters({&other, &stale});
  EXPECT_THROW(sgd.step(), std::runtime_error);
  EXPECT_EQ(values_of(other.data), std::vector<float>(2, 1.0f));
}

TEST(Optimizer, LearningRateIsReadAndWritten) {
  SGD sgd(0.01f);
  // get_lr gives back exactly the value passed in, and set_lr replaces it.
  EXPECT_EQ(sgd.get_lr(), 0.01f);
  sgd.set_lr(0.5f);
  EXPECT_EQ(sgd.get_lr(), 0.5f);
}

}  // namespace
