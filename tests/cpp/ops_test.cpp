/*
 * Tests for the autograd operations. Each test builds tensors, points an operation at its inputs
 * and output, and calls `forward`, then usually `backward`. The checks cover several things: how
 * `forward` re-shapes the output, that `backward` adds into existing gradients rather than
 * overwriting them, that the vectorised exp and log kernels agree with the C library outside their
 * normal range, and that shapes with no elements finish at once. The remaining tests replay a
 * recorded tape after the batch shrinks, and check that an operation refuses operands whose shapes
 * no longer fit, before it writes anything.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "autograd/ops/elementwise.h"
#include "autograd/ops/exp_log.h"
#include "autograd/ops/matrix.h"
#include "autograd/ops/scalar.h"
#include "autograd/ops/unary.h"
#include "autograd/tape.h"
#include "test_support.h"

namespace {

using velquor::nn::autograd::FloatBuffer;
using velquor::nn::autograd::Shape;
using velquor::nn::autograd::Tape;
using velquor::nn::autograd::Tensor;
using namespace velquor::nn::autograd::ops;

using velquor::nn::test::expect_backward_refused;
using velquor::nn::test::values_of;

// 0, 1, 2, ... times `step`, plus `offset`.
void fill_iota(FloatBuffer& buffer, float step = 1.0f, float offset = 0.0f) {
  // The index is 64-bit to match `size()`; for example, step 1 and offset 1 give 1, 2, 3.
  for (std::int64_t i = 0; i < buffer.size(); ++i) {
    buffer.data()[i] = offset + step * static_cast<float>(i);
  }
}

// A 1-D input gains a trailing dimension of 1, and a zero-length first dimension still yields a
// column count of 3 * 4.
TEST(FlattenOp, KeepsTheFirstDimensionAndCopiesTheValues) {
  struct Case {
    Shape in;
    Shape out;
  };
  const Case cases[] = {
      {{2, 3, 4}, {2, 12}},
      {{5}, {5, 1}},
      {{4, 3}, {4, 3}},
      {{0, 3, 4}, {0, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    Tensor x(c.in, true);
    fill_iota(x.data);
    // The gradient is pre-filled with ones so that `backward` must add to it: the expected
    // gradient is the output gradient plus 1.
    x.grad.fill(1.0f);
    // The output starts as {1}, so every case relies on `forward` re-shaping it.
    Tensor out({1}, true);
    FlattenOp op(&x, &out);
    op.forward();
    EXPECT_EQ(out.shape, c.out);
    EXPECT_EQ(values_of(out.data), values_of(x.data));

    // A step of 0.5 gives 0, 0.5, 1.0, ..., so the test would catch a gradient that was permuted
    // or dropped.
    fill_iota(out.grad, 0.5f);
    op.backward();
    std::vector<float> expected = values_of(out.grad);
    for (float& v : expected) v += 1.0f;
    EXPECT_EQ(values_of(x.grad), expected);
  }
}

// With a zero-dimensional input, `forward` must keep the output's shape, its buffer address and
// its values.
TEST(FlattenOp, LeavesTheOutputAloneForAZeroDimensionalInput) {
  Tensor x(Shape{});
  Tensor out({2, 2});
  out.data.fill(6.0f);
  // The buffer address is captured to show that `forward` did not reallocate.
  const float* const data = out.data.data();
  FlattenOp op(&x, &out);
  op.forward();
  EXPECT_EQ(out.shape, (Shape{2, 2}));
  EXPECT_EQ(out.data.data(), data);
  EXPECT_EQ(values_of(out.data), std::vector<float>(4, 6.0f));
}

// With alpha 0.01, -2 maps to -0.02 and 0 maps to 0 going forward, yet the gradient at exactly 0
// is alpha, so the backward slope treats 0 as non-positive.
TEST(LeakyReLUOp, ScalesTheNonPositiveSideBothWays) {
  Tensor x({3}, true);
  x.data.data()[0] = -2.0f;
  x.data.data()[1] = 0.0f;
  x.data.data()[2] = 3.0f;
  Tensor out({3}, true);
  LeakyReLUOp op(&x, &out, 0.01f);
  op.forward();
  EXPECT_EQ(values_of(out.data), (std::vector<float>{0.01f * -2.0f, 0.0f, 3.0f}));

  out.grad.fill(1.0f);
  op.backward();
  EXPECT_EQ(values_of(x.grad), (std::vector<float>{0.01f, 0.01f, 1.0f}));
}

// Equal, sign of zeros included, or both NaN.
bool same_float(float a, float b) {
  // NaN never compares equal to itself, so it is matched on its own; `signbit` tells -0 from +0,
  // which `==` alone does not.
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

// A value outside the range where the vectorised functions are exact enough, at any position of
// 19 floats (every lane of a packet in either build, and the tail), gets exactly the C library's
// result; the floats around it keep theirs. In place as into another buffer.
TEST(ExpLogValues, AValueOutsideTheNormalRangeGetsTheCLibrarysResultAnywhere) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  // `min()` is the smallest normal float, so `kMin / 2.0f` is subnormal.
  constexpr float kMin = std::numeric_limits<float>::min();
  struct Case {
    const char* name;
    // Each kernel reads `count` floats from the first pointer and writes them to the second, which
    // may be the same buffer.
    void (*kernel)(const float*, float*, std::int64_t);
    float (*library)(float);
    std::vector<float> edges;
  };
  // The edge values include both infinities and NaN; log also gets subnormals, both zeros and
  // negative inputs.
  const Case cases[] = {
      {"exp", exp_values, [](float v) { return std::exp(v); },
       {-87.34f, -88.73f, -103.9f, -200.0f, -kInf, 89.0f, kInf, kNaN}},
      {"log", log_values, [](float v) { return std::log(v); },
       {kMin / 2.0f, 1e-40f, 1e-45f, 0.0f, -0.0f, -1.0f, -kInf, kInf, kNaN}},
  };
  constexpr int kCount = 19;
  constexpr float kOrdinary = 1.5f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The neighbours are compared with the kernel's own result for the ordinary value, not with
    // the library's, so only the edge position must match `std::exp` or `std::log` exactly.
    const std::vector<float> ordinary_in(kCount, kOrdinary);
    std::vector<float> ordinary_out(kCount);
    c.kernel(ordinary_in.data(), ordinary_out.data(), kCount);
    for (const float edge : c.edges) {
      for (int position = 0; position < kCount; ++position) {
        SCOPED_TRACE(::testing::Message() << edge << " at " << position);
        // A fresh copy is taken for each position, so only one edge value is in the input at a
        // time.
        std::vector<float> in = ordinary_in;
        in[position] = edge;
        std::vector<float> out(kCount);
        // The out-of-place call runs first because the in-place call overwrites `in` with the
        // results.
        c.kernel(in.data(), out.data(), kCount);
        c.kernel(in.data(), in.data(), kCount);
        for (int i = 0; i < kCount; ++i) {
          const float expected = i == position ? c.library(edge) : ordinary_out[i];
          EXPECT_TRUE(same_float(out[i], expected)) << i << ": " << out[i] << " for " << expected;
          EXPECT_TRUE(same_float(in[i], expected)) << i << " in place: " << in[i] << " for " << expected;
        }
      }
    }
  }
}

// `x` holds 3i + j at row i and column j, and the bias is 1, 2, 3 across the columns.
TEST(AddBiasOp, AddsTheBiasToEveryRowAndSumsItsGradientOverRows) {
  Tensor x({4, 3}, true);
  fill_iota(x.data);
  Tensor bias({3}, true);
  fill_iota(bias.data, 1.0f, 1.0f);  // 1, 2, 3
  Tensor out({4, 3}, true);
  AddBiasOp op(&x, &bias, &out);
  op.forward();
  std::vector<float> expected(12);
  // For example, k = 4 (row 1, column 1) gives 4 + 2 = 6.
  for (int k = 0; k < 12; ++k) expected[k] = static_cast<float>(k) + static_cast<float>(k % 3 + 1);
  EXPECT_EQ(values_of(out.data), expected);

  out.grad.fill(1.0f);
  op.backward();
  // With all-ones output gradients, each bias entry sums one per row over 4 rows, giving 4.
  EXPECT_EQ(values_of(bias.grad), std::vector<float>(3, 4.0f));
  EXPECT_EQ(values_of(x.grad), std::vector<float>(12, 1.0f));

  // A frozen bias keeps its gradient while the input still receives its share.
  bias.requires_grad = false;
  // The input's gradient goes from 1 to 2, which shows that repeated `backward` calls accumulate.
  op.backward();
  EXPECT_EQ(values_of(bias.grad), std::vector<float>(3, 4.0f));
  EXPECT_EQ(values_of(x.grad), std::vector<float>(12, 2.0f));
}

// Shapes without elements may still have a huge dimension: nothing may loop over it.
TEST(MatrixOps, ElementLessOperandsWithHugeDimensionsFinishAtOnce) {
  // 2^62 rows or columns paired with a zero extent give no elements, so any loop over the huge
  // dimension would never finish in practice.
  constexpr std::int64_t huge = std::int64_t{1} << 62;
  Tensor tall({huge, 0}, true), wide({0, huge}, true);
  // The output starts zero-dimensional; `forward` must give it the transposed shape {0, huge}.
  Tensor flipped(Shape{}, true);
  TransposeOp transpose(&tall, &flipped);
  transpose.forward();
  EXPECT_EQ(flipped.shape, (Shape{0, huge}));
  transpose.backward();

  Tensor square(Shape{}, true);
  // The inner dimension is huge and the result is 0 x 0, so neither pass may iterate over the
  // inner extent.
  MatMulOp product(&wide, &tall, &square);  // [0, huge] @ [huge, 0]
  product.forward();
  EXPECT_EQ(square.shape, (Shape{0, 0}));
  product.backward();

  // When the inner dimension is 0, each of the 3 x 2 results is an empty sum and must come out as
  // 0.
  Tensor left({3, 0}, true), right({0, 2}, true), zeros(Shape{}, true);
  MatMulOp empty_inner(&left, &right, &zeros);
  empty_inner.forward();
  EXPECT_EQ(values_of(zeros.data), std::vector<float>(6, 0.0f));
  zeros.grad.fill(1.0f);
  empty_inner.backward();
}

// The last batch of an epoch is smaller: a replay must re-size every output and give it a fresh
// gradient, and the results must cover the new batch exactly.
TEST(Replay, FollowsInputsThatShrankToASmallerBatch) {
  constexpr float alpha = 0.25f;
  Tape tape(true);
  // `x` takes no gradient; only the weights and the bias are trained here.
  Tensor x({32, 10});
  Tensor w({10, 4}, true);
  // The weights cycle -1, 0, 1 by flat index, and the bias below is -1.5, -0.5, 0.5, 1.5.
  for (std::int64_t i = 0; i < w.data.size(); ++i) w.data.data()[i] = static_cast<float>(i % 3) - 1.0f;
  Tensor bias({4}, true);
  fill_iota(bias.data, 1.0f, -1.5f);

  // The outputs are sized for the full batch of 32 rows, and the tape holds them for replay.
  Tensor* h = tape.alloc_tensor({32, 4}, true);
  Tensor* hb = tape.alloc_tensor({32, 4}, true);
  Tensor* act = tape.alloc_tensor({32, 4}, true);
  Tensor* flat = tape.alloc_tensor({32, 4}, true);
  Tensor* scaled = tape.alloc_tensor({32, 4}, true);
  // Each operation is recorded by `make_op` and run once immediately; `replay` later re-runs them
  // in this order.
  tape.make_op<MatMulOp>(&x, &w, h)->forward();
  tape.make_op<AddBiasOp>(h, &bias, hb)->forward();
  tape.make_op<LeakyReLUOp>(hb, act, alpha)->forward();
  tape.make_op<FlattenOp>(act, flat)->forward();
  tape.make_op<MulScalarOp>(flat, 2.0f, scaled)->forward();
  const std::vector<Tensor*> outputs{h, hb, act, flat, scaled};
  for (Tensor* t : outputs) t->grad.fill(7.0f);  // left over from an earlier backward

  // The batch shrinks from 32 to 8 rows before `replay`, while the outputs are still sized for 32.
  x.resize({8, 10});
  for (std::int64_t i = 0; i < x.data.size(); ++i) x.data.data()[i] = static_cast<float>(i % 5) - 2.0f;
  tape.replay();

  for (Tensor* t : outputs) {
    EXPECT_EQ(t->shape, (Shape{8, 4}));
    EXPECT_EQ(t->data.size(), 32);
    // The leftover 7s must be gone after the replay, or `backward` would add onto stale gradients.
    EXPECT_EQ(values_of(t->grad), std::vector<float>(32, 0.0f));
  }
  // Small integers and halves: every value below is exact in single precision.
  std::vector<float> expected(32), slope(32);
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) {
      // This is the reference pass. For row 0 and column 0 the dot product is -1, so v = -2.5;
      // that gives slope 0.25 and an expected value of 2 * 0.25 * -2.5 = -1.25.
      float v = bias.data.data()[j];
      for (int k = 0; k < 10; ++k) v += x.data.data()[i * 10 + k] * w.data.data()[k * 4 + j];
      slope[i * 4 + j] = v > 0.0f ? 1.0f : alpha;
      expected[i * 4 + j] = 2.0f * (v > 0.0f ? v : alpha * v);
    }
  }
  EXPECT_EQ(values_of(scaled->data), expected);

  scaled->grad.fill(1.0f);
  // `backward` runs from `scaled` back through all five operations on the re-sized tensors.
  ASSERT_NO_THROW(tape.backward());
  std::vector<float> bias_grad(4, 0.0f);
  // The bias gradient for column j sums 2 * slope over the 8 rows, where 2 comes from
  // `MulScalarOp` and slope from the leaky ReLU.
  for (int k = 0; k < 32; ++k) bias_grad[k % 4] += 2.0f * slope[k];
  EXPECT_EQ(values_of(bias.grad), bias_grad);
}

// A forward that refuses its operands does so before the output is touched.
TEST(OpForward, RefusalLeavesTheOutputUntouched) {
  struct Case {
    const char* name;
    // Each case builds its own operands and runs the refused `forward` on the shared output.
    std::function<void(Tensor& out)> run;
  };
  const Case cases[] = {
      {"MulOp, shapes differ",
       [](Tensor& out) {
         Tensor a({2, 3}), b({3, 2});
         MulOp op(&a, &b, &out);
         EXPECT_THROW(op.forward(), std::invalid_argument);
       }},
      {"MatMulOp, inner dimensions differ",
       [](Tensor& out) {
         Tensor a({2, 3}), b({2, 3});
         MatMulOp op(&a, &b, &out);
         EXPECT_THROW(op.forward(), std::invalid_argument);
       }},
      {"MatMulOp, 1-D operand",
       [](Tensor& out) {
         Tensor a({3}), b({3, 2});
         MatMulOp op(&a, &b, &out);
         EXPECT_THROW(op.forward(), std::invalid_argument);
       }},
      {"TransposeOp, 3-D input",
       [](Tensor& out) {
         Tensor x({2, 2, 2});
         TransposeOp op(&x, &out);
         // `TransposeOp` refuses with `runtime_error`, not `invalid_argument` like the others.
         EXPECT_THROW(op.forward(), std::runtime_error);
       }},
      {"AddBiasOp, bias shorter than a row",
       [](Tensor& out) {
         Tensor x({2, 3}), bias({2});
         AddBiasOp op(&x, &bias, &out);
         EXPECT_THROW(op.forward(), std::invalid_argument);
       }},
      {"AddBiasOp, 1-D input",
       [](Tensor& out) {
         Tensor x({3}), bias({3});
         AddBiasOp op(&x, &bias, &out);
         EXPECT_THROW(op.forward(), std::invalid_argument);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sentinel shape {5}, data 9 and gradient 4 fit none of the cases, so any write, re-shape
    // or reallocation would show.
    Tensor out({5}, true);
    out.data.fill(9.0f);
    out.grad.fill(4.0f);
    const float* const data = out.data.data();
    c.run(out);
    EXPECT_EQ(out.shape, (Shape{5}));
    EXPECT_EQ(out.data.data(), data);
    EXPECT_EQ(values_of(out.data), std::vector<float>(5, 9.0f));
    EXPECT_EQ(values_of(out.grad), std::vector<float>(5, 4.0f));
  }
}

// Between forward and backward, Python can re-shape any tensor an operation points at (the shape
// setter, a pool tensor handed out again). Backward must refuse instead of running past a buffer.
TEST(OpBackward, RefusesOperandsReshapedSinceForward) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  // Each case: tensors requiring gradients with a filled output gradient, forward, one re-shape.
  const Case cases[] = {
      {"MulOp, left operand grew",
       [] {
         Tensor a({2, 3}, true), b({2, 3}, true), out({2, 3}, true);
         MulOp op(&a, &b, &out);
         op.forward();
         out.grad.fill(1.0f);
         a.resize({3, 3});
         expect_backward_refused(op, {&a, &b});
       }},
      {"MulOp, right operand shrank",
       [] {
         Tensor a({2, 3}, true), b({2, 3}, true), out({2, 3}, true);
         MulOp op(&a, &b, &out);
         op.forward();
         out.grad.fill(1.0f);
         b.resize({2});
         expect_backward_refused(op, {&a, &b});
       }},
      {"DivOp, output shrank",
       [] {
         Tensor a({2, 3}, true), b({2, 3}, true), out({2, 3}, true);
         // `b` is set to 2 so that forward divides by a known value.
         b.data.fill(2.0f);
         DivOp op(&a, &b, &out);
         op.forward();
         // The output is re-sized before its gradient is filled, so the fill covers only the
         // shrunk size.
         out.resize({2});
         out.grad.fill(1.0f);
         expect_backward_refused(op, {&a, &b});
       }},
      {"SubOp, gradient switched on without a buffer",
       [] {
         Tensor a({2, 3}), b({2, 3}, true), out({2, 3}, true);
         SubOp op(&a, &b, &out);
         op.forward();
         out.grad.fill(1.0f);
         // `a` was built without gradients and is switched on only after forward.
         a.requires_grad = true;
         expect_backward_refused(op, {&a, &b});
       }},
      {"AddScalarOp, input grew",
       [] {
         Tensor x({2, 3}, true), out({2, 3}, true);
         AddScalarOp op(&x, 1.0f, &out);
         op.forward();
         out.grad.fill(1.0f);
         x.resize({4, 3});
         expect_backward_refused(op, {&x});
       }},
      {"RDivScalarOp, input shrank",
       [] {
         Tensor x({2, 3}, true), out({2, 3}, true);
         x.data.fill(2.0f);
         RDivScalarOp op(&x, 1.0f, &out);
         op.forward();
         out.grad.fill(1.0f);
         x.resize({2});
         expect_backward_refused(op, {&x});
       }},
      {"LeakyReLUOp, input grew",
       [] {
         Tensor x({4}, true), out({4}, true);
         LeakyReLUOp op(&x, &out, 0.1f);
         op.forward();
         out.grad.fill(1.0f);
         x.resize({10});
         expect_backward_refused(op, {&x});
       }},
      {"ExpOp, output shrank",
       [] {
         Tensor x({6}, true), out({6}, true);
         ExpOp op(&x, &out);
         op.forward();
         out.resize({2});
         out.grad.fill(1.0f);
         expect_backward_refused(op, {&x});
       }},
      {"SumOp, output grew",
       [] {
         Tensor x({6}, true), out({1}, true);
         SumOp op(&x, &out);
         op.forward();
         // The output of `SumOp` was {1} at forward and is re-shaped to {3} here.
         out.resize({3});
         out.grad.fill(1.0f);
         expect_backward_refused(op, {&x});
       }},
      {"FlattenOp, input lost a dimension",
       [] {
         Tensor x({2, 3, 4}, true), out({2, 12}, true);
         FlattenOp op(&x, &out);
         op.forward();
         out.grad.fill(1.0f);
         // The input keeps its leading 2 but loses the trailing dimension, so it no longer fits
         // the flattened {2, 12} output.
         x.resize({2, 3});
         expect_backward_refused(op, {&x});
       }},
      {"MatMulOp, left operand has more rows",
       [] {
         Tensor a({2, 3}, true), b({3, 4}, true), out({2, 4}, true);
         MatMulOp op(&a, &b, &out);
         op.forward();
         out.grad.fill(1.0f);
         // `a` now has 5 rows against the 2 rows of the output.
         a.resize({5, 3});
         expect_backward_refused(op, {&a, &b});
       }},
      {"MatMulOp, right operand has more columns",
       [] {
         Tensor a({2, 3}, true), b({3, 4}, true), out({2, 4}, true);
         MatMulOp op(&a, &b, &out);
         op.forward();
         out.grad.fill(1.0f);
         b.resize({3, 6});
         expect_backward_refused(op, {&a, &b});
       }},
      {"TransposeOp, input grew",
       [] {
         Tensor x({2, 3}, true), out({3, 2}, true);
         TransposeOp op(&x, &out);
         op.forward();
         out.grad.fill(1.0f);
         x.resize({3, 3});
         expect_backward_refused(op, {&x});
       }},
      {"AddBiasOp, bias shrank",
       [] {
         Tensor x({4, 3}, true), bias({3}, true), out({4, 3}, true);
         AddBiasOp op(&x, &bias, &out);
         op.forward();
         out.grad.fill(1.0f);
         // The bias is cut to 2 entries against the 3 columns of each row.
         bias.resize({2});
         expect_backward_refused(op, {&x, &bias});
       }},
      {"AddBiasOp, input has more rows",
       [] {
         Tensor x({4, 3}, true), bias({3}, true), out({4, 3}, true);
         AddBiasOp op(&x, &bias, &out);
         op.forward();
         out.grad.fill(1.0f);
         x.resize({6, 3});
         expect_backward_refused(op, {&x, &bias});
       }},
  };
  // Each case sets up its own tensors and operation and runs `expect_backward_refused` inside its
  // lambda.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

}  // namespace
