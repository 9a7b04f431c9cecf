#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/optimizer.h"
#include "core/optimizer_state_file.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

using velquor::nn::autograd::Shape;
using velquor::nn::autograd::Tensor;
using velquor::nn::core::Adam;
using velquor::nn::core::AdamW;
using velquor::nn::core::load_optimizer_state;
using velquor::nn::core::Optimizer;
using velquor::nn::core::save_optimizer_state;
using velquor::nn::core::SGD;
using velquor::nn::test::file_contents;
using velquor::nn::test::message_of;
using velquor::nn::test::TemporaryFolder;
using velquor::nn::test::values_of;

std::string saved(const Optimizer& optimizer) {
  std::ostringstream out(std::ios::binary);
  optimizer.save_state(out);
  return out.str();
}

void load(Optimizer& optimizer, const std::string& bytes) {
  std::istringstream in(bytes, std::ios::binary);
  optimizer.load_state(in);
}

template <class T>
void append(std::string& bytes, T value) {
  char raw[sizeof(T)];
  std::memcpy(raw, &value, sizeof(T));
  bytes.append(raw, sizeof(T));
}

// Two parameters of 2 and 1 elements after one Adam step with known gradients.
struct SteppedAdam {
  Tensor a{Shape{2}, true};
  Tensor b{Shape{1, 1}, true};
  Adam adam{0.1f};

  SteppedAdam() {
    a.grad.data()[0] = 1.0f;
    a.grad.data()[1] = -2.0f;
    b.grad.data()[0] = 0.5f;
    adam.set_parameters({&a, &b});
    adam.step();
  }
};

TEST(OptimizerState, StreamLayoutByteForByte) {
  SteppedAdam s;
  // First moments (1 - 0.9) * g, second moments (g * g) * (1 - 0.999), after the first step.
  const float m1 = 1.0f - 0.9f, v1 = 1.0f - 0.999f;
  std::string expected;
  append<std::int32_t>(expected, 1);
  append<std::uint64_t>(expected, 2);
  append<std::int64_t>(expected, 2);
  append(expected, m1 * 1.0f);
  append(expected, m1 * -2.0f);
  append<std::int64_t>(expected, 1);
  append(expected, m1 * 0.5f);
  append(expected, (1.0f * 1.0f) * v1);
  append(expected, (-2.0f * -2.0f) * v1);
  append(expected, (0.5f * 0.5f) * v1);
  const std::string bytes = saved(s.adam);
  EXPECT_EQ(bytes.size(), 12u + 8 * 2 + 8 * 3);
  EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.end()),
            std::vector<unsigned char>(expected.begin(), expected.end()));
}

TEST(OptimizerState, SmallStreams) {
  Adam fresh(0.1f);
  std::string twelve;
  append<std::int32_t>(twelve, 0);
  append<std::uint64_t>(twelve, 0);
  EXPECT_EQ(saved(fresh), twelve);
  fresh.step();
  EXPECT_EQ(saved(fresh).substr(0, 4), std::string("\x01\0\0\0", 4));

  SGD sgd(0.1f);
  EXPECT_EQ(saved(sgd), "");
  EXPECT_NO_THROW(load(sgd, ""));
}

TEST(OptimizerState, RoundTripRestoresStateAndLaterSteps) {
  // Into a second Adam bound to equal parameters, and into one bound only after the load.
  for (const bool bind_first : {true, false}) {
    SCOPED_TRACE(bind_first);
    SteppedAdam first;
    const std::string bytes = saved(first.adam);
    Tensor a = first.a, b = first.b;
    Adam second(0.1f);
    if (bind_first) second.set_parameters({&a, &b});
    load(second, bytes);
    if (!bind_first) second.set_parameters({&a, &b});
    EXPECT_EQ(saved(second), bytes);

    for (Tensor* t : {&a, &b, &first.a, &first.b}) t->grad.fill(0.25f);
    first.adam.step();
    second.step();
    EXPECT_EQ(values_of(a.data), values_of(first.a.data));
    EXPECT_EQ(values_of(b.data), values_of(first.b.data));
  }

  // AdamW reads the same stream, and starts again from zero when bound after the load.
  SteppedAdam first;
  const std::string bytes = saved(first.adam);
  AdamW adamw(0.1f, 0.01f);
  load(adamw, bytes);
  EXPECT_EQ(saved(adamw), bytes);
  Tensor a{Shape{2}, true}, b{Shape{1}, true};
  adamw.set_parameters({&a, &b});
  EXPECT_EQ(adamw.moments().step_count(), 0);
}

// Damaged, truncated and mismatched streams are refused as a whole: the optimizer keeps the
// state it had, and nothing is allocated for sizes the stream cannot hold.
TEST(OptimizerState, RefusedStreamsLeaveTheStateAsItWas) {
  SteppedAdam good;
  const std::string bytes = saved(good.adam);

  std::string huge_count;
  append<std::int32_t>(huge_count, 3);
  append<std::uint64_t>(huge_count, std::numeric_limits<std::uint64_t>::max());
  std::string huge_length;
  append<std::int32_t>(huge_length, 3);
  append<std::uint64_t>(huge_length, 2);
  append<std::int64_t>(huge_length, std::int64_t{1} << 60);
  for (int i = 0; i < 8; ++i) append(huge_length, 1.0f);  // enough bytes for two records
  std::string negative_length = huge_length;
  std::memset(&negative_length[12], 0xff, 8);
  std::string wrong_length = bytes;  // the first record says 3 elements, the parameter has 2
  wrong_length[12] = 3;
  std::string negative_step = bytes;
  std::memset(&negative_step[0], 0xff, 4);  // -1: the next step would divide by 1 - beta^0
  std::string wrong_count;
  append<std::int32_t>(wrong_count, 1);
  append<std::uint64_t>(wrong_count, 1);
  append<std::int64_t>(wrong_count, 2);
  for (int i = 0; i < 4; ++i) append(wrong_count, 1.0f);

  const struct {
    const char* name;
    std::string stream;
    const char* message;
  } cases[] = {
      {"empty (an SGD state)", "", "Optimizer state is truncated or damaged"},
      {"only a step count", bytes.substr(0, 4), "Optimizer state is truncated or damaged"},
      {"cut in the first moments", bytes.substr(0, 20), "Optimizer state is truncated or damaged"},
      {"cut in the second moments", bytes.substr(0, bytes.size() - 1),
       "Optimizer state is truncated or damaged"},
      {"huge count", huge_count, "Optimizer state is truncated or damaged"},
      {"huge length", huge_length, "Optimizer state is truncated or damaged"},
      {"negative length", negative_length, "Optimizer state is truncated or damaged"},
      {"negative step count", negative_step, "Optimizer state is truncated or damaged"},
      {"a byte after the second moments", bytes + "x", "Optimizer state is truncated or damaged"},
      {"length not matching the bound parameter", wrong_length,
       "Optimizer state does not match the bound parameters"},
      {"count not matching the bound parameters", wrong_count,
       "Optimizer state does not match the bound parameters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      load(good.adam, c.stream);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
    EXPECT_EQ(saved(good.adam), bytes);
  }

  // Unbound, a stream of any count and lengths is taken (binding checks it later), but a
  // truncated one is still refused.
  Adam unbound(0.1f);
  EXPECT_THROW(load(unbound, huge_length), std::runtime_error);
  EXPECT_EQ(unbound.moments().size(), 0u);
  load(unbound, wrong_count);
  EXPECT_EQ(saved(unbound), wrong_count);
}

// The step count stops at the largest int, where the bias corrections are 1: a step there moves
// a parameter as any late step does, where a count that wrapped to negative values would
// freeze it and, at 0, divide by zero.
TEST(OptimizerState, TheStepCountStopsAtTheLargestInt) {
  std::string state;
  append<std::int32_t>(state, std::numeric_limits<std::int32_t>::max() - 1);
  append<std::uint64_t>(state, 1);
  append<std::int64_t>(state, 1);
  append(state, 0.0f);
  append(state, 0.0f);
  Tensor p{Shape{1}, true};
  p.data.data()[0] = 1.0f;
  p.grad.data()[0] = 2.0f;
  Adam adam(0.001f);
  adam.set_parameters({&p});
  load(adam, state);
  for (int step = 1; step <= 3; ++step) {
    SCOPED_TRACE(step);
    const float before = p.data.data()[0];
    adam.step();
    EXPECT_EQ(adam.moments().step_count(), std::numeric_limits<std::int32_t>::max());
    EXPECT_LT(p.data.data()[0], before);
  }
}

// A loaded state whose sizes do not fit the parameters bound afterwards cannot reach `step`:
// binding restarts the moments.
TEST(OptimizerState, BindingAfterAMismatchedLoadRestartsTheMoments) {
  SteppedAdam good;
  Adam adam(0.1f);
  load(adam, saved(good.adam));
  Tensor a{Shape{7}, true}, b{Shape{1}, true};
  a.grad.fill(1.0f);
  adam.set_parameters({&a, &b});
  EXPECT_EQ(adam.moments().step_count(), 0);
  EXPECT_EQ(adam.moments().first(0).size(), 7);
  EXPECT_NO_THROW(adam.step());
}

class OptimizerStateFile : public ::testing::Test {
 protected:
  TemporaryFolder folder_{std::string("optimizer_state_") +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(OptimizerStateFile, SaveThenLoad) {
  SteppedAdam s;
  const std::string file = folder_.file("state.opt.vqn");
  save_optimizer_state(s.adam, file);
  EXPECT_EQ(file_contents(file), saved(s.adam));
  EXPECT_EQ(folder_.entry_count(), 1u);  // no temporary file left behind

  Adam other(0.1f);
  EXPECT_TRUE(load_optimizer_state(other, file));
  EXPECT_EQ(saved(other), saved(s.adam));

  SGD sgd(0.1f);
  save_optimizer_state(sgd, file);
  EXPECT_EQ(file_contents(file), "");
}

TEST_F(OptimizerStateFile, MissingFileLoadsNothing) {
  SteppedAdam s;
  const std::string before = saved(s.adam);
  EXPECT_FALSE(load_optimizer_state(s.adam, folder_.file("absent.opt.vqn")));
  EXPECT_EQ(saved(s.adam), before);
}

TEST_F(OptimizerStateFile, DamagedFileIsReportedWithItsName) {
  const std::string file = folder_.file("sgd.opt.vqn");
  SGD sgd(0.1f);
  save_optimizer_state(sgd, file);  // an empty file, loaded into an Adam
  SteppedAdam s;
  const std::string before = saved(s.adam);
  try {
    load_optimizer_state(s.adam, file);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Optimizer state is truncated or damaged: " + file);
  }
  EXPECT_EQ(saved(s.adam), before);
}

// A file that holds more than the optimizer's state is refused, an SGD's (empty) state included.
TEST_F(OptimizerStateFile, BytesAfterTheStateAreRefused) {
  SteppedAdam s;
  const std::string file = folder_.file("adam.opt.vqn");
  save_optimizer_state(s.adam, file);
  std::ofstream(file, std::ios::binary | std::ios::app) << "x";
  SteppedAdam target;
  const std::string before = saved(target.adam);
  EXPECT_THROW(load_optimizer_state(target.adam, file), std::runtime_error);
  EXPECT_EQ(saved(target.adam), before);

  SGD sgd(0.1f);
  EXPECT_EQ(message_of([&] { load_optimizer_state(sgd, file); }),
            "Optimizer state file holds more than the optimizer's state: " + file);
}

TEST_F(OptimizerStateFile, PathsThatAreNotRegularFilesAreRefused) {
  const std::string folder = folder_.file("folder"), fifo = folder_.file("fifo");
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  SteppedAdam s;
  const std::string before = saved(s.adam);
  for (const std::string& path : {folder, fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(message_of([&] { load_optimizer_state(s.adam, path); }),
              "Not a regular file: " + path);
    EXPECT_EQ(saved(s.adam), before);
  }
}

TEST_F(OptimizerStateFile, StateThatCannotBeWrittenThrowsAndKeepsTheOldFile) {
  SteppedAdam s;
  const std::string missing_folder = folder_.file("absent/state.opt.vqn");
  try {
    save_optimizer_state(s.adam, missing_folder);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot open file for writing: " + missing_folder);
  }

  // A destination that is not a regular file (a non-empty folder) keeps what it was.
  const std::string folder_in_the_way = folder_.file("taken");
  fs::create_directories(folder_in_the_way + "/inside");
  EXPECT_EQ(message_of([&] { save_optimizer_state(s.adam, folder_in_the_way); }),
            "Not a regular file: " + folder_in_the_way);
  EXPECT_TRUE(fs::is_directory(folder_in_the_way + "/inside"));
  EXPECT_EQ(folder_.entry_count(), 1u);
}

}  // namespace
