/*
 * Tests the data loader's batching and the index shuffle it relies on. ScriptedOutputs feeds fixed
 * 32-bit outputs into shuffle_indices and bounded_draw, so exact permutations and redraws can be
 * checked. DataSet builds features and targets whose values encode their row number, and pass
 * drains a loader, reads the row order back and checks that features and targets stay paired. The
 * shuffle tests predict the loader with a local std::mt19937 given the same seed as set_seed, so
 * they hold only if the loader draws nothing beyond its shuffles. The SharedRng test races two
 * threads on the shared engine and accepts only results that two sequential runs also give.
 */
#include "core/data_loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "autograd/random.h"
#include "core/index_shuffle.h"
#include "layers/dense_layer.h"
#include "test_support.h"

namespace {

using velquor::nn::autograd::set_seed;
using velquor::nn::autograd::Shape;
using velquor::nn::autograd::SharedRngLock;
using velquor::nn::autograd::Tensor;
using velquor::nn::core::bounded_draw;
using velquor::nn::core::DataLoader;
using velquor::nn::core::shuffle_indices;
using velquor::nn::test::values_of;

// Hands out the given outputs in order and counts how many were taken.
struct ScriptedOutputs {
  std::vector<std::uint32_t> outputs;
  std::size_t taken = 0;
  // at() throws std::out_of_range when more outputs are asked for than were scripted, so an
  // unexpected extra draw fails the test instead of reading past the end.
  std::uint32_t operator()() { return outputs.at(taken++); }
};

// Returns 0 to n - 1; for n = 0 it returns an empty vector, which the empty cases compare against.
std::vector<int> identity(int n) {
  std::vector<int> indices(n);
  std::iota(indices.begin(), indices.end(), 0);
  return indices;
}

// The expectations fit a draw j in [0, 2) for index 1, taken as the high 32 bits of output × 2,
// followed by a swap of positions 1 and j. Outputs below 2^31 give j = 0 and swap; the others give
// j = 1 and leave the order alone.
TEST(IndexShuffle, TwoRowsSwapExactlyForOutputsBelowHalfTheRange) {
  const struct {
    std::uint32_t output;
    std::vector<int> order;
  } cases[] = {
      {0u, {1, 0}},
      {(1u << 31) - 1, {1, 0}},
      {1u << 31, {0, 1}},
      {0xffffffffu, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    ScriptedOutputs next{{c.output}};
    std::vector<int> indices = identity(2);
    shuffle_indices(indices, next);
    EXPECT_EQ(indices, c.order);
    EXPECT_EQ(next.taken, 1u);
  }
}

// Traced forward: index 1 with bound 2 takes 2^31, and 2^31 × 2 = 2^32 gives j = 1, so nothing
// moves. Index 2 with bound 3 takes 3 × 2^29, and 9 × 2^29 = 1.125 × 2^32 gives j = 1, so
// positions 2 and 1 swap into {0, 2, 1}.
TEST(IndexShuffle, ThreeRowsFollowTheWorkedExample) {
  ScriptedOutputs next{{1u << 31, 3u << 29}};
  std::vector<int> indices = identity(3);
  shuffle_indices(indices, next);
  EXPECT_EQ(indices, (std::vector<int>{0, 2, 1}));
  EXPECT_EQ(next.taken, 2u);
}

TEST(IndexShuffle, BiasedOutputsAreRedrawn) {
  // Bound 3: the low half 0 falls below (2^32 - 3) mod 3 = 1 and is rejected; the next output,
  // 3 x 2^29, gives j = 1.
  ScriptedOutputs next{{0u, 3u << 29}};
  EXPECT_EQ(bounded_draw(3, next), 1u);
  EXPECT_EQ(next.taken, 2u);
  // A low half below the bound but not below the threshold is kept: bound 2 has threshold 0.
  ScriptedOutputs kept{{1u << 31}};
  // 2^31 × 2 is exactly 2^32, so j = 1 with a low half of 0, which is not below the threshold 0.
  EXPECT_EQ(bounded_draw(2, kept), 1u);
  EXPECT_EQ(kept.taken, 1u);
}

// Sizes 0 and 1 leave no position to swap, and the default ScriptedOutputs is empty, so any draw
// would throw through at().
TEST(IndexShuffle, FewerThanTwoEntriesDrawNothing) {
  for (int n : {0, 1}) {
    ScriptedOutputs next;
    std::vector<int> indices = identity(n);
    shuffle_indices(indices, next);
    EXPECT_EQ(indices, identity(n));
  }
}

// Features whose row r holds r, r + 0.5 and targets holding -r, to read the row order back.
struct DataSet {
  // Writes through data() with a row stride of 2, so X is row-major [rows, 2]; rows = 0 gives
  // empty tensors and no writes.
  explicit DataSet(std::int64_t rows) : X(Shape{rows, 2}), y(Shape{rows}) {
    for (std::int64_t r = 0; r < rows; ++r) {
      X.data.data()[2 * r] = static_cast<float>(r);
      X.data.data()[2 * r + 1] = static_cast<float>(r) + 0.5f;
      y.data.data()[r] = -static_cast<float>(r);
    }
  }
  Tensor X;
  Tensor y;
};

// Every row handed out in one pass, in order, checking that features and targets stay paired.
std::vector<int> pass(DataLoader& loader, std::vector<std::int64_t>* batch_rows = nullptr) {
  // Both outputs start as shape [1], so every batch has to reshape them before the checks below
  // can pass.
  Tensor xb({1}), yb({1});
  std::vector<int> order;
  while (loader.has_next()) {
    loader.next_batch(xb, yb);
    if (batch_rows != nullptr) batch_rows->push_back(xb.shape[0]);
    EXPECT_EQ(xb.shape.size(), 2u);
    EXPECT_EQ(yb.shape, Shape{xb.shape[0]});
    for (std::int64_t i = 0; i < xb.shape[0]; ++i) {
      // Column 0 holds the source row number; the two checks that follow fail if a target or a
      // second column comes from a different row.
      const float row = xb.data.data()[2 * i];
      EXPECT_EQ(xb.data.data()[2 * i + 1], row + 0.5f);
      EXPECT_EQ(yb.data.data()[i], -row);
      order.push_back(static_cast<int>(row));
    }
  }
  return order;
}

TEST(DataLoader, BatchSizesWithAndWithoutDropLast) {
  const struct {
    std::int64_t rows;
    std::size_t batch_size;
    bool drop_last;
    std::vector<std::int64_t> batches;
  } cases[] = {
      {10, 4, false, {4, 4, 2}},
      {10, 4, true, {4, 4}},
      {3, 5, false, {3}},
      {3, 5, true, {}},
      {3, std::numeric_limits<std::size_t>::max(), true, {}},
      {3, std::numeric_limits<std::size_t>::max(), false, {3}},
      {0, 1, false, {}},
      {0, 1, true, {}},
  };
  // A batch size of the largest size_t exceeds any row count, so 3 rows give one short batch of 3,
  // or none when drop_last discards it.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " rows, batch " << c.batch_size
                                      << ", drop_last " << c.drop_last);
    DataSet data(c.rows);
    // The fourth argument turns shuffling on (true in the shuffle tests) and the fifth is
    // drop_last.
    DataLoader loader(data.X, data.y, c.batch_size, false, c.drop_last);
    std::vector<std::int64_t> batches;
    pass(loader, &batches);
    EXPECT_EQ(batches, c.batches);
    // has_next stays false after the pass, also with zero rows, where no batch was ever handed
    // out.
    EXPECT_FALSE(loader.has_next());
  }
}

TEST(DataLoader, WithoutShuffleEveryPassFollowsTheRows) {
  DataSet data(5);
  DataLoader loader(data.X, data.y, 2, false, false);
  EXPECT_EQ(pass(loader), identity(5));
  loader.reset();
  EXPECT_EQ(pass(loader), identity(5));
}

TEST(DataLoader, ShuffleDrawsFromTheSharedEngineFromTheCurrentPermutation) {
  DataSet data(20);
  // set_seed(42) must leave the shared engine where a fresh std::mt19937(42) starts, so shuffling
  // identity(20) with the local engine predicts the loader's first order.
  set_seed(42);
  std::mt19937 engine(42);
  std::vector<int> expected = identity(20);
  shuffle_indices(expected, engine);
  // No reset comes before the first pass, so the loader has already shuffled once by the time it
  // is constructed.
  DataLoader loader(data.X, data.y, 3, true, false);
  EXPECT_EQ(pass(loader), expected);
  loader.reset();
  shuffle_indices(expected, engine);  // reshuffles the current order, not the identity
  EXPECT_EQ(pass(loader), expected);
  // Both engines must give the same next output, so the loader took exactly two shuffles' worth of
  // draws.
  EXPECT_EQ(SharedRngLock().engine()(), engine());

  set_seed(42);
  DataLoader again(data.X, data.y, 3, true, false);
  // Construction shuffles once and reset shuffles again from that order, so the indices equal the
  // second permutation held in expected.
  again.reset();
  EXPECT_EQ(again.indices(), expected);
}

// Threads that draw from the shared engine at once take whole turns: each shuffle and each
// layer initialisation gets consecutive outputs, so the two threads together get what the two
// draws get one after the other, in one order or the other. Interleaved draws give neither.
TEST(SharedRng, DrawsOfThreadsAtOnceComeInWholeTurns) {
  using Draws = std::function<std::vector<float>()>;
  // A shuffle of 20000 rows and a 200 × 100 layer each take many outputs, which makes draws that
  // run at the same time more likely to overlap.
  const DataSet data(20000);
  // Indices are turned into floats so that both kinds of draw return the same vector<float> type.
  const Draws shuffle = [&data] {
    const DataLoader loader(data.X, data.y, 64, true, false);
    return std::vector<float>(loader.indices().begin(), loader.indices().end());
  };
  const Draws initialise = [] {
    const velquor::nn::layers::DenseLayer layer(200, 100);
    std::vector<float> values = values_of(layer.weight.data);
    const std::vector<float> bias = values_of(layer.bias.data);
    values.insert(values.end(), bias.begin(), bias.end());
    return values;
  };
  const struct {
    const char* name;
    const Draws& first;
    const Draws& second;
  } cases[] = {
      {"two shuffles", shuffle, shuffle},
      {"two initialisations", initialise, initialise},
      {"a shuffle and an initialisation", shuffle, initialise},
  };
  for (const auto& c : cases) {
    // Sixteen seeds repeat the race, because a single run may happen not to overlap at all.
    for (unsigned int seed = 1; seed <= 16; ++seed) {
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
      // Each seed gives two sequential references: first then second, and second then first, both
      // starting from the same state.
      set_seed(seed);
      const std::vector<float> first_alone = c.first();
      const std::vector<float> second_after = c.second();
      set_seed(seed);
      const std::vector<float> second_alone = c.second();
      const std::vector<float> first_after = c.first();

      // Reseeding puts the threads at the same starting state, and both spin on go so that they
      // start drawing as close together as they can.
      set_seed(seed);
      std::atomic<bool> go{false};
      std::vector<float> first_result, second_result;
      const auto at_go = [&go](const Draws& draws, std::vector<float>& result) {
        return std::thread([&go, &draws, &result] {
          while (!go.load()) std::this_thread::yield();
          result = draws();
        });
      };
      std::thread first_thread = at_go(c.first, first_result);
      std::thread second_thread = at_go(c.second, second_result);
      go.store(true);
      first_thread.join();
      second_thread.join();
      // Either thread may take its turn first, so both orders pass; any interleaved result matches
      // neither pair.
      EXPECT_TRUE((first_result == first_alone && second_result == second_after) ||
                  (first_result == first_after && second_result == second_alone));
    }
  }
}

// Zero rows must take no outputs: after construction and reset, the shared engine still gives the
// first output of a fresh mt19937(7).
TEST(DataLoader, EmptyDataSetDrawsNothing) {
  DataSet data(0);
  set_seed(7);
  DataLoader loader(data.X, data.y, 4, true, false);
  loader.reset();
  std::mt19937 engine(7);
  EXPECT_EQ(SharedRngLock().engine()(), engine());
}

// Rows are the first dimension, so a batch of 2 keeps the trailing [2, 3] and, without shuffling,
// holds the first 2 × 6 = 12 values of X.
TEST(DataLoader, BatchesKeepTheRowShapeOfEitherTensor) {
  Tensor X({3, 2, 3});
  std::iota(X.data.data(), X.data.data() + X.data.size(), 0.0f);
  Tensor y({3});
  DataLoader loader(X, y, 2, false, false);
  Tensor xb({1}), yb({1});
  loader.next_batch(xb, yb);
  EXPECT_EQ(xb.shape, (Shape{2, 2, 3}));
  EXPECT_EQ(yb.shape, Shape{2});
  EXPECT_EQ(values_of(xb.data), std::vector<float>(X.data.data(), X.data.data() + 12));
}

TEST(DataLoader, BuffersAreKeptWhileTheBatchShapeHolds) {
  DataSet data(5);
  DataLoader loader(data.X, data.y, 2, false, false);
  // xb already has the first batch's shape [2, 2], so next_batch must keep its buffer rather than
  // allocate a new one.
  Tensor xb({2, 2}), yb({2});
  const float* const x_buffer = xb.data.data();
  loader.next_batch(xb, yb);
  EXPECT_EQ(xb.data.data(), x_buffer);
  loader.next_batch(xb, yb);
  // 5 rows in batches of 2 give 2, 2 and then 1.
  loader.next_batch(xb, yb);  // the last, smaller batch
  EXPECT_EQ(xb.shape, (Shape{1, 2}));

  // Exhausted: both tensors stay exactly as they were.
  const std::vector<float> x_before = values_of(xb.data);
  const float* const last_buffer = xb.data.data();
  // A call past the end must leave both tensors as they are, with no reshape, new buffer or
  // overwrite.
  loader.next_batch(xb, yb);
  EXPECT_EQ(xb.data.data(), last_buffer);
  EXPECT_EQ(values_of(xb.data), x_before);
  EXPECT_EQ(yb.shape, Shape{1});
}

TEST(DataLoader, KeepsItsOwnCopies) {
  DataSet data(2);
  DataLoader loader(data.X, data.y, 2, false, false);
  // Overwriting the caller's X after construction must not change what comes back, so the loader
  // holds its own copy.
  data.X.data.fill(99.0f);
  EXPECT_EQ(pass(loader), identity(2));
}

TEST(DataLoader, OneTensorForBothBatchesHoldsTheTargets) {
  DataSet data(4);
  DataLoader loader(data.X, data.y, 4, false, false);
  Tensor both({1});
  // With one tensor passed as both outputs, the targets are what it ends up holding, shape [4].
  loader.next_batch(both, both);
  EXPECT_EQ(both.shape, Shape{4});
  EXPECT_EQ(values_of(both.data), values_of(data.y.data));
}

// Row count is shape[0]; a shape-less tensor on either side counts as a mismatch and gives the
// same message. A batch size of 0 throws invalid_argument instead.
TEST(DataLoader, RefusesMismatchedRowsAndZeroBatches) {
  const Tensor five_by_three({5, 3});
  const Tensor four_by_one({4, 1});
  const Tensor scalar_like(Shape{});
  const Tensor five({5});
  for (const auto& [X, y] : {std::pair{&five_by_three, &four_by_one},
                             std::pair{&scalar_like, &five}, std::pair{&five, &scalar_like}}) {
    try {
      DataLoader(*X, *y, 2, false, false);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "Features and Targets must have same row count.");
    }
  }
  EXPECT_THROW(DataLoader(five, five, 0, false, false), std::invalid_argument);
}

}  // namespace
