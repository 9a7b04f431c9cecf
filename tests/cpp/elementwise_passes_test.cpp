// Large element-wise passes (NOTE [ Element-wise passes ]) give, bit for bit and at every thread
// count, what the same operation gives on pieces small enough to run as one unsplit pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "autograd/ops/batch_norm.h"
#include "autograd/ops/dropout.h"
#include "autograd/ops/elementwise.h"
#include "autograd/ops/matrix.h"
#include "autograd/ops/scalar.h"
#include "autograd/ops/unary.h"
#include "autograd/random.h"
#include "autograd/threads/chunk_loop.h"
#include "core/loss.h"
#include "core/regularizer.h"
#include "test_support.h"

namespace {

using velquor::nn::autograd::Op;
using velquor::nn::autograd::Tensor;
using velquor::nn::autograd::thread_srand;
using namespace velquor::nn::autograd::ops;
using velquor::nn::autograd::threads::kChunkFloats;
using velquor::nn::autograd::threads::kFloatsPerThread;
using velquor::nn::test::start_with_whole_teams;
using velquor::nn::test::ThreadCount;
using velquor::nn::test::values_of;

// Pieces start on chunk bounds and stay below the size for_each_chunk splits; the whole pass does
// not, and its odd length leaves a scalar tail.
constexpr std::int64_t kPieceFloats = 4 * kChunkFloats;
constexpr std::int64_t kFloats = 3 * kPieceFloats + 1001;
static_assert(kPieceFloats < 2 * kFloatsPerThread && kFloats > 2 * kFloatsPerThread);

constexpr unsigned kSeed = 7;

std::vector<float> random_values(std::int64_t count, unsigned seed, float low, float high) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> draw(low, high);
  std::vector<float> values(static_cast<std::size_t>(count));
  for (float& v : values) v = draw(engine);
  return values;
}

void copy_into(const std::vector<float>& from, std::int64_t first, velquor::nn::autograd::FloatBuffer& to) {
  std::copy_n(from.begin() + first, to.size(), to.data());
}

void append(std::vector<float>& to, const std::vector<float>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// The floats one run of an operation starts from: its inputs a (and b) with their gradients, and
// the gradient its output gets.
struct Inputs {
  explicit Inputs(float low)
      : a(random_values(kFloats, 1, low, 2.0f)),
        b(random_values(kFloats, 2, 0.5f, 2.0f)),
        a_grad(random_values(kFloats, 3, -1.0f, 1.0f)),
        b_grad(random_values(kFloats, 4, -1.0f, 1.0f)),
        out_grad(random_values(kFloats, 5, -1.0f, 1.0f)) {}
  std::vector<float> a, b, a_grad, b_grad, out_grad;
};

struct Results {
  std::vector<float> out, a_grad, b_grad;
};

using MakeOp = std::function<std::unique_ptr<Op>(Tensor* a, Tensor* b, Tensor* out)>;

// Forward and backward over [first, first + count) of the inputs.
Results run_on(const MakeOp& make, const Inputs& in, std::int64_t first, std::int64_t count) {
  Tensor a({count}, true), b({count}, true), out({1}, true);
  copy_into(in.a, first, a.data);
  copy_into(in.b, first, b.data);
  copy_into(in.a_grad, first, a.grad);
  copy_into(in.b_grad, first, b.grad);
  const std::unique_ptr<Op> op = make(&a, &b, &out);
  op->forward();
  copy_into(in.out_grad, first, out.grad);
  op->backward();
  return {values_of(out.data), values_of(a.grad), values_of(b.grad)};
}

void expect_same(const Results& actual, const Results& expected) {
  EXPECT_EQ(actual.out, expected.out);
  EXPECT_EQ(actual.a_grad, expected.a_grad);
  EXPECT_EQ(actual.b_grad, expected.b_grad);
}

// Calls check() on one thread and on teams of three and of eight.
template <class Check>
void at_every_thread_count(const Check& check) {
  for (const int threads : {1, 3, 8}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    const ThreadCount scope(threads);
    check();
  }
}

template <class Operation>
MakeOp one_input() {
  return [](Tensor* a, Tensor*, Tensor* out) { return std::make_unique<Operation>(a, out); };
}
template <class Operation>
MakeOp with_scalar(float scalar) {
  return [scalar](Tensor* a, Tensor*, Tensor* out) { return std::make_unique<Operation>(a, scalar, out); };
}
template <class Operation>
MakeOp two_inputs() {
  return [](Tensor* a, Tensor* b, Tensor* out) { return std::make_unique<Operation>(a, b, out); };
}

const bool kTraining = true;
const bool kEvaluating = false;

MakeOp dropout(const bool* training) {
  return [training](Tensor* a, Tensor*, Tensor* out) {
    return std::make_unique<DropoutOp>(a, out, 0.3f, training);
  };
}

struct PassCase {
  const char* name;
  MakeOp make;
  float low = -2.0f;  // of the values of a
};

// Vector bodies and scalar tails of exp and log round differently: each float must keep its path.
TEST(ElementwisePasses, LargeOperationsGiveTheResultsOfUnsplitPieces) {
  start_with_whole_teams();
  const PassCase cases[] = {
      {"exp", one_input<ExpOp>()},
      {"log", one_input<LogOp>(), 0.25f},
      {"rectifier", one_input<ReLUOp>()},
      {"leaky rectifier",
       [](Tensor* a, Tensor*, Tensor* out) { return std::make_unique<LeakyReLUOp>(a, out, 0.1f); }},
      {"flatten", one_input<FlattenOp>()},
      {"add a scalar", with_scalar<AddScalarOp>(1.5f)},
      {"subtract a scalar", with_scalar<SubScalarOp>(1.5f)},
      {"subtract from a scalar", with_scalar<RSubScalarOp>(1.5f)},
      {"multiply by a scalar", with_scalar<MulScalarOp>(0.3f)},
      {"divide by a scalar", with_scalar<DivScalarOp>(0.3f)},
      {"divide a scalar", with_scalar<RDivScalarOp>(0.3f), 0.25f},
      {"add", two_inputs<AddOp>()},
      {"subtract", two_inputs<SubOp>()},
      {"multiply", two_inputs<MulOp>()},
      {"divide", two_inputs<DivOp>()},
      {"dropout while training", dropout(&kTraining)},
      {"dropout in evaluation", dropout(&kEvaluating)},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Inputs in(c.low);
    Results pieces;
    thread_srand(kSeed);  // the pieces draw one dropout mask in turn
    for (std::int64_t first = 0; first < kFloats; first += kPieceFloats) {
      const Results piece = run_on(c.make, in, first, std::min(kPieceFloats, kFloats - first));
      append(pieces.out, piece.out);
      append(pieces.a_grad, piece.a_grad);
      append(pieces.b_grad, piece.b_grad);
    }
    at_every_thread_count([&] {
      thread_srand(kSeed);
      expect_same(run_on(c.make, in, 0, kFloats), pieces);
    });
  }
}

// A sum's or a mean's backward adds the one value it derives from the output gradient everywhere.
TEST(ElementwisePasses, ReductionsAddOneValueToEveryGradient) {
  start_with_whole_teams();
  const Inputs in(-2.0f);
  for (const bool mean : {false, true}) {
    SCOPED_TRACE(mean ? "mean" : "sum");
    const ThreadCount scope(8);
    const MakeOp make = mean ? one_input<MeanOp>() : one_input<SumOp>();
    const Results r = run_on(make, in, 0, kFloats);
    const float share = mean ? in.out_grad[0] / static_cast<float>(kFloats) : in.out_grad[0];
    std::vector<float> expected = in.a_grad;
    for (float& g : expected) g = g + share;
    EXPECT_EQ(r.a_grad, expected);
  }
}

// The penalty's gradient is element-wise; its sum of squares is not, and is left out here.
TEST(ElementwisePasses, ARegularizerGradientIsThatOfItsPieces) {
  start_with_whole_teams();
  const std::vector<float> values = random_values(kFloats, 6, -2.0f, 2.0f);
  const auto gradient = [&](std::int64_t first, std::int64_t count) {
    Tensor w({count}, true, true);
    copy_into(values, first, w.data);
    velquor::nn::core::L2Regularizer(0.01f).apply({&w});
    return values_of(w.grad);
  };
  std::vector<float> pieces;
  for (std::int64_t first = 0; first < kFloats; first += kPieceFloats) {
    append(pieces, gradient(first, std::min(kPieceFloats, kFloats - first)));
  }
  at_every_thread_count([&] { EXPECT_EQ(gradient(0, kFloats), pieces); });
}

// The squared error's gradient divides by the whole count, so it is checked against the formula
// float by float rather than against pieces.
TEST(ElementwisePasses, AMeanSquaredErrorGradientIsItsFormulaAtEveryElement) {
  start_with_whole_teams();
  const std::vector<float> predictions = random_values(kFloats, 8, -2.0f, 2.0f);
  const std::vector<float> targets = random_values(kFloats, 9, -2.0f, 2.0f);
  const float n = static_cast<float>(kFloats);
  std::vector<float> expected(kFloats);
  for (std::int64_t i = 0; i < kFloats; ++i) {
    const float scaled = (predictions[i] - targets[i]) * 2.0f;
    expected[i] = scaled / n + 0.5f;
  }
  at_every_thread_count([&] {
    Tensor p({kFloats}, true);
    Tensor t({kFloats});
    copy_into(predictions, 0, p.data);
    copy_into(targets, 0, t.data);
    p.grad.fill(0.5f);
    velquor::nn::core::MSELoss loss;
    loss.forward(&p, &t);
    loss.compute_grad();
    EXPECT_EQ(values_of(p.grad), expected);
  });
}

// Rows of 100 features, so that a pass splits into runs of whole rows.
constexpr int kColumns = 100;
constexpr int kRows = 1500;
static_assert(std::int64_t{kRows} * kColumns > 2 * kFloatsPerThread);

// The columns [first, first + count) of a row-major kRows x kColumns block.
std::vector<float> columns_of(const std::vector<float>& block, int first, int count) {
  std::vector<float> part;
  for (int r = 0; r < kRows; ++r) {
    const auto row = block.begin() + std::int64_t{r} * kColumns + first;
    part.insert(part.end(), row, row + count);
  }
  return part;
}

// Column pieces put back side by side, as one row-major kRows x kColumns block.
std::vector<float> side_by_side(const std::vector<std::vector<float>>& pieces, int piece_columns) {
  std::vector<float> block(static_cast<std::size_t>(kRows) * kColumns);
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    for (int r = 0; r < kRows; ++r) {
      const auto from = pieces[p].begin() + std::int64_t{r} * piece_columns;
      std::copy(from, from + piece_columns, block.begin() + std::int64_t{r} * kColumns + p * piece_columns);
    }
  }
  return block;
}

struct BatchNormResults {
  std::vector<float> out, x_grad, gamma_grad, beta_grad, running_mean, running_var;
};

// A training forward and backward of batch normalisation over `columns` of the features; every
// feature is normalised on its own.
BatchNormResults batch_norm_on(const Inputs& in, int first, int columns) {
  Tensor x({kRows, columns}, true), gamma({1, columns}, true), beta({1, columns}, true);
  Tensor running_mean({1, columns}), running_var({1, columns}), out({1}, true);
  const auto set = [&](velquor::nn::autograd::FloatBuffer& to, const std::vector<float>& from) {
    const std::vector<float> part = columns_of(from, first, columns);
    std::copy(part.begin(), part.end(), to.data());
  };
  set(x.data, in.a);
  set(x.grad, in.a_grad);
  std::copy_n(in.b.begin() + first, columns, gamma.data.data());
  std::copy_n(in.b.begin() + kColumns + first, columns, beta.data.data());
  running_var.data.fill(1.0f);
  BatchNorm1dOp op(&x, &gamma, &beta, &out, &running_mean, &running_var, 0.1f, 1e-5f, &kTraining);
  op.forward();
  set(out.grad, in.out_grad);
  op.backward();
  return {values_of(out.data),         values_of(x.grad),         values_of(gamma.grad),
          values_of(beta.grad),        values_of(running_mean.data), values_of(running_var.data)};
}

TEST(ElementwisePasses, BatchNormalisationGivesTheResultsOfItsColumnPieces) {
  start_with_whole_teams();
  const Inputs in(-2.0f);
  constexpr int kPieceColumns = 25;
  std::vector<std::vector<float>> out, x_grad;
  BatchNormResults pieces;
  for (int first = 0; first < kColumns; first += kPieceColumns) {
    BatchNormResults piece = batch_norm_on(in, first, kPieceColumns);
    out.push_back(piece.out);
    x_grad.push_back(piece.x_grad);
    append(pieces.gamma_grad, piece.gamma_grad);
    append(pieces.beta_grad, piece.beta_grad);
    append(pieces.running_mean, piece.running_mean);
    append(pieces.running_var, piece.running_var);
  }
  pieces.out = side_by_side(out, kPieceColumns);
  pieces.x_grad = side_by_side(x_grad, kPieceColumns);
  at_every_thread_count([&] {
    const BatchNormResults whole = batch_norm_on(in, 0, kColumns);
    EXPECT_EQ(whole.out, pieces.out);
    EXPECT_EQ(whole.x_grad, pieces.x_grad);
    EXPECT_EQ(whole.gamma_grad, pieces.gamma_grad);
    EXPECT_EQ(whole.beta_grad, pieces.beta_grad);
    EXPECT_EQ(whole.running_mean, pieces.running_mean);
    EXPECT_EQ(whole.running_var, pieces.running_var);
  });
}

// The bias's own gradient is a column sum, the same for every thread count; the rest are the
// results of pieces of rows.
TEST(ElementwisePasses, ABiasAddsToRunsOfWholeRows) {
  start_with_whole_teams();
  const Inputs in(-2.0f);
  const auto run = [&](int first_row, int rows) {
    Tensor x({rows, kColumns}, true), bias({1, kColumns}, true), out({1}, true);
    const std::int64_t first = std::int64_t{first_row} * kColumns;
    copy_into(in.a, first, x.data);
    copy_into(in.a_grad, first, x.grad);
    copy_into(in.b, 0, bias.data);
    AddBiasOp op(&x, &bias, &out);
    op.forward();
    copy_into(in.out_grad, first, out.grad);
    op.backward();
    return Results{values_of(out.data), values_of(x.grad), values_of(bias.grad)};
  };
  constexpr int kPieceRows = 600;
  Results pieces;
  for (int first = 0; first < kRows; first += kPieceRows) {
    const Results piece = run(first, std::min(kPieceRows, kRows - first));
    append(pieces.out, piece.out);
    append(pieces.a_grad, piece.a_grad);
  }
  pieces.b_grad = run(0, kRows).b_grad;  // a column sum over all the rows
  at_every_thread_count([&] { expect_same(run(0, kRows), pieces); });
}

TEST(ElementwisePasses, CopiesOfLargeBuffersAreExact) {
  start_with_whole_teams();
  const std::vector<float> values = random_values(kFloats, 8, -2.0f, 2.0f);
  velquor::nn::autograd::FloatBuffer source(kFloats);
  copy_into(values, 0, source);
  const ThreadCount scope(8);
  const velquor::nn::autograd::FloatBuffer copy(source);
  EXPECT_EQ(values_of(copy), values);
}

}  // namespace
