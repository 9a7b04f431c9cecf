// The float settings that only scale the arithmetic: every way of giving one (constructors, the
// learning-rate setter, a layer's stored value changed before its forward) refuses NaN and the
// infinities, and the learning rate and the scheduler's factor refuse negative values too, each
// with a message that names the setting.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "autograd/tensor.h"
#include "core/optimizer.h"
#include "core/regularizer.h"
#include "core/scheduler.h"
#include "layers/activation_layers.h"
#include "layers/batch_norm_layer.h"
#include "test_support.h"

namespace {

using velquor::nn::autograd::Tensor;
using velquor::nn::core::Adam;
using velquor::nn::core::AdamW;
using velquor::nn::core::L2Regularizer;
using velquor::nn::core::SGD;
using velquor::nn::core::StepLR;
using velquor::nn::layers::BatchNorm1dLayer;
using velquor::nn::layers::LeakyReLULayer;
using velquor::nn::test::CurrentRecordingTape;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Gives the setting `value`, the way the case says, and uses it.
using GiveSetting = std::function<void(float value)>;

// A layer whose stored setting changed after construction, run once (its tape goes before it).
void forward_leaky(float alpha) {
  LeakyReLULayer layer(0.01f);
  layer.alpha = alpha;
  CurrentRecordingTape recording;
  Tensor x({1, 2});
  layer.forward(&x);
}

void forward_batch_norm(float eps, float momentum) {
  BatchNorm1dLayer layer(2, 1e-5f, 0.1f);
  layer.eps = eps;
  layer.momentum = momentum;
  CurrentRecordingTape recording;
  Tensor x({3, 2});
  layer.forward(&x);
}

struct Setting {
  const char* message;  // the start of the refusal's message
  GiveSetting give;
  bool refuses_negative;
};

const Setting kSettings[] = {
    {"SGD learning_rate", [](float v) { SGD sgd(v); }, true},
    {"Adam learning_rate", [](float v) { Adam adam(v); }, true},
    {"AdamW learning_rate", [](float v) { AdamW adamw(v, 0.01f); }, true},
    {"AdamW weight_decay", [](float v) { AdamW adamw(0.001f, v); }, false},
    {"Optimizer learning_rate", [](float v) { SGD(0.1f).set_lr(v); }, true},
    {"Optimizer learning_rate", [](float v) { AdamW(0.1f, 0.0f).set_lr(v); }, true},
    {"StepLR gamma", [](float v) { StepLR(std::make_shared<SGD>(0.1f), 1, v); }, true},
    {"L2Regularizer l2", [](float v) { L2Regularizer l2(v); }, false},
    {"BatchNorm1dLayer eps", [](float v) { BatchNorm1dLayer layer(2, v, 0.1f); }, false},
    {"BatchNorm1dLayer momentum", [](float v) { BatchNorm1dLayer layer(2, 1e-5f, v); }, false},
    {"BatchNorm1dLayer eps", [](float v) { forward_batch_norm(v, 0.1f); }, false},
    {"BatchNorm1dLayer momentum", [](float v) { forward_batch_norm(1e-5f, v); }, false},
    {"LeakyReLULayer alpha", [](float v) { LeakyReLULayer layer(v); }, false},
    {"LeakyReLULayer alpha", forward_leaky, false},
};

TEST(FloatSettings, RefuseNonFiniteValuesNamingTheSetting) {
  for (const Setting& s : kSettings) {
    for (const float value : {kNaN, kInf, -kInf}) {
      SCOPED_TRACE(std::string(s.message) + " = " + std::to_string(value));
      try {
        s.give(value);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).rfind(s.message, 0), 0u) << e.what();
      }
    }
    SCOPED_TRACE(s.message);
    EXPECT_NO_THROW(s.give(0.0f));
    EXPECT_NO_THROW(s.give(0.5f));
    if (s.refuses_negative) {
      EXPECT_THROW(s.give(-0.1f), std::invalid_argument);
      EXPECT_NO_THROW(s.give(-0.0f));
    } else {
      EXPECT_NO_THROW(s.give(-0.1f));
    }
  }
}

TEST(FloatSettings, AForwardRefusingAChangedSettingPlacesNothing) {
  CurrentRecordingTape recording;
  LeakyReLULayer leaky(0.01f);
  BatchNorm1dLayer batch_norm(2, 1e-5f, 0.1f);
  leaky.alpha = kNaN;
  batch_norm.momentum = kInf;
  Tensor x({3, 2});
  EXPECT_THROW(leaky.forward(&x), std::invalid_argument);
  EXPECT_THROW(batch_norm.forward(&x), std::invalid_argument);
  EXPECT_TRUE(recording.tape().owned_ops().empty());
  EXPECT_EQ(recording.tape().pool_size(), 0u);
}

TEST(FloatSettings, TheMessageShowsTheRuleAndTheValue) {
  try {
    SGD sgd(-0.1f);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "SGD learning_rate must be finite and not negative, got -0.1");
  }
  try {
    L2Regularizer l2(kInf);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "L2Regularizer l2 must be finite, got inf");
  }
}

TEST(FloatSettings, ARefusedLearningRateKeepsTheCurrentOne) {
  SGD sgd(0.25f);
  EXPECT_THROW(sgd.set_lr(kNaN), std::invalid_argument);
  EXPECT_EQ(sgd.get_lr(), 0.25f);
}

// A finite factor can still overflow the rate: the optimizer refuses the product and keeps its
// rate, and the call counts as one.
TEST(FloatSettings, ADecayThatOverflowsIsRefusedByTheOptimizer) {
  auto sgd = std::make_shared<SGD>(1e30f);
  StepLR scheduler(sgd, 1, 1e10f);
  EXPECT_THROW(scheduler.step(), std::invalid_argument);
  EXPECT_EQ(sgd->get_lr(), 1e30f);
  EXPECT_EQ(scheduler.epoch(), 1);
}

}  // namespace
