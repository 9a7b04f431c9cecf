#pragma once
// Small helpers shared by the C++ tests.

#include <unistd.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/current_tape.h"
#include "autograd/float_buffer.h"
#include "autograd/op.h"
#include "autograd/tape.h"
#include "autograd/tensor.h"
#include "autograd/threads/team_size.h"
#include "core/module.h"

namespace velquor::nn::test {

// Sets the calling thread's OpenMP thread count for a scope.
class ThreadCount {
 public:
  explicit ThreadCount(int threads) : previous_(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~ThreadCount() { omp_set_num_threads(previous_); }
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;

 private:
  int previous_;
};

// Lets the engine's loops start with whole teams, whatever a busy machine did to them before: the
// shared team sizes hear of a retry that no thread held up, which makes its size, any size, the
// limit (NOTE [ Team size ]).
inline void start_with_whole_teams() {
  autograd::threads::shared_team_size().record({std::numeric_limits<int>::max(), true}, 0);
}

// A buffer's values, for comparing with EXPECT_EQ.
inline std::vector<float> values_of(const autograd::FloatBuffer& buffer) {
  return {buffer.data(), buffer.data() + buffer.size()};
}

using Values = std::vector<double>;

// A buffer's values widened, for float64 references.
inline Values values_in_double(const autograd::FloatBuffer& buffer) {
  return {buffer.data(), buffer.data() + buffer.size()};
}

// Uniform values in [low, high) from a fixed seed: distinct enough that no two cells of a window tie.
inline void fill_random(autograd::FloatBuffer& buffer, unsigned seed, float low = -1.0f, float high = 1.0f) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> draw(low, high);
  for (std::int64_t i = 0; i < buffer.size(); ++i) buffer.data()[i] = draw(engine);
}

// Expects |actual - expected| <= tolerance x (1 + |expected|); infinities must match exactly.
inline void expect_close(const autograd::FloatBuffer& actual, const Values& expected, double tolerance,
                         const char* what) {
  ASSERT_EQ(static_cast<std::size_t>(actual.size()), expected.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const double value = actual.data()[i];
    if (std::isinf(expected[i])) {
      EXPECT_EQ(value, expected[i]) << what << " element " << i;
    } else {
      EXPECT_NEAR(value, expected[i], tolerance * (1.0 + std::abs(expected[i]))) << what << " element " << i;
    }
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

// The initial values a layer of `fan_in` gets from a Mersenne Twister seeded with `seed`, one
// output per element, computed in float64 and rounded to float after each step as the draw does.
inline std::vector<float> reference_fan_in_init(unsigned seed, int fan_in, std::size_t count) {
  std::mt19937 engine(seed);
  const auto root = static_cast<float>(std::sqrt(static_cast<double>(fan_in)));
  const auto bound = static_cast<float>(1.0 / static_cast<double>(root));
  std::vector<float> values;
  for (std::size_t i = 0; i < count; ++i) {
    const double u = static_cast<double>(engine() >> 8) / 16777216.0;
    const auto scaled = static_cast<float>(u * (2.0 * bound));
    values.push_back(static_cast<float>(static_cast<double>(scaled) - bound));
  }
  return values;
}

// The keys of named parameters, in their order.
inline std::vector<std::string> keys_of(const core::NamedParameters& named) {
  std::vector<std::string> keys;
  for (const auto& entry : named) keys.push_back(entry.first);
  return keys;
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

// Runs `op.forward()` expecting std::invalid_argument, and checks that `out` was left exactly as it
// was: shape, data buffer and values, gradient values.
inline void expect_forward_refused(autograd::Op& op, const autograd::Tensor& out) {
  const autograd::Shape shape = out.shape;
  const float* const data = out.data.data();
  const std::vector<float> values = values_of(out.data), gradient = values_of(out.grad);
  EXPECT_THROW(op.forward(), std::invalid_argument);
  EXPECT_EQ(out.shape, shape);
  EXPECT_EQ(out.data.data(), data);
  EXPECT_EQ(values_of(out.data), values);
  EXPECT_EQ(values_of(out.grad), gradient);
}

// Runs `op.backward()` expecting a refusal, and checks that no gradient was written first.
inline void expect_backward_refused(autograd::Op& op, std::initializer_list<const autograd::Tensor*> tensors) {
  std::vector<std::vector<float>> before;
  for (const autograd::Tensor* t : tensors) before.push_back(values_of(t->grad));
  EXPECT_THROW(op.backward(), std::runtime_error);
  std::size_t i = 0;
  for (const autograd::Tensor* t : tensors) EXPECT_EQ(values_of(t->grad), before[i++]);
}

// An empty folder of its own for a test's files, removed with everything in it at the end. The
// process id keeps apart the folders of the two builds' test executables, which may run at once.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              (name + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  ~TemporaryFolder() { std::filesystem::remove_all(path_); }

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::size_t entry_count() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(path_),
                                                  std::filesystem::directory_iterator()));
  }

 private:
  std::filesystem::path path_;
};

// The message of the `Exception` that `call()` throws, or "no exception".
template <class Exception = std::runtime_error, class Call>
std::string message_of(Call call) {
  try {
    call();
  } catch (const Exception& error) {
    return error.what();
  }
  return "no exception";
}

inline std::string file_contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace velquor::nn::test
