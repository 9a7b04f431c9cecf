#pragma once
// Small helpers shared by the C++ tests.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "autograd/current_tape.h"
#include "autograd/float_buffer.h"
#include "autograd/tape.h"
#include "core/module.h"

namespace velquor::nn::test {

// A buffer's values, for comparing with EXPECT_EQ.
inline std::vector<float> values_of(const autograd::FloatBuffer& buffer) {
  return {buffer.data(), buffer.data() + buffer.size()};
}

// A buffer's values widened, for float64 references.
inline std::vector<double> doubles_of(const autograd::FloatBuffer& buffer) {
  return {buffer.data(), buffer.data() + buffer.size()};
}

// Fills `buffer` with values in [lo, hi) from a generator seeded with `seed`.
inline void fill_random(autograd::FloatBuffer& buffer, unsigned seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> uniform(lo, hi);
  for (std::int64_t i = 0; i < buffer.size(); ++i) buffer.data()[i] = uniform(engine);
}

// Every value within `tolerance` (relative to max(1, |expected|)) of its float64 reference.
inline void expect_close(const autograd::FloatBuffer& actual, const std::vector<double>& expected,
                         double tolerance) {
  ASSERT_EQ(static_cast<std::size_t>(actual.size()), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const double scale = std::fmax(1.0, std::fabs(expected[i]));
    EXPECT_NEAR(actual.data()[i], expected[i], tolerance * scale) << "at index " << i;
  }
}

// The classic linear congruential rand behind thread_rand: the dropout masks depend on exactly
// this sequence.
inline std::vector<int> reference_rand(std::uint32_t state, int count) {
  std::vector<int> values;
  for (int i = 0; i < count; ++i) {
    state = state * 214013u + 2531011u;
    values.push_back(static_cast<int>((state >> 16) & 0x7fffu));
  }
  return values;
}

// A recording tape made current for the object's lifetime, so that layers record on it and the
// thread's default tape is left alone.
class CurrentRecordingTape {
 public:
  CurrentRecordingTape() : guard_(&tape_) {}
  autograd::Tape& tape() noexcept { return tape_; }

 private:
  autograd::Tape tape_{true};
  autograd::CurrentTapeGuard guard_;
};

// A module whose forward runs its children one after the other: what a Python subclass would
// write for a plain stack of layers.
class Sequential final : public core::Module {
 public:
  autograd::Tensor* forward(autograd::Tensor* input) override {
    for (const Child& child : children()) input = child.second->forward(input);
    return input;
  }
};

}  // namespace velquor::nn::test
