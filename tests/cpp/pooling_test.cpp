/*
 * Tests the 2-D average and max pooling ops and the Window2d geometry they share. A Window2d holds
 * channels, input height, input width, kernel, stride and pad in that order; out_h and out_w use
 * truncating division, window_fault returns null for usable geometry, and check_window throws
 * invalid_argument with the layer name as prefix. Each op takes an input tensor, an output tensor
 * and the geometry. forward resizes the output to batch by out_sample, and the max op records its
 * chosen input positions in argmax, keeping that buffer when later batches are smaller. The tests
 * compare results with a float64 reference, trace ties, NaN and infinities, and check refusals of
 * mismatched shapes before and after forward.
 */
#include "autograd/ops/pooling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <vector>

#include "float64_references.h"
#include "reference_check.h"
#include "test_support.h"

namespace {

using velquor::nn::autograd::Shape;
using velquor::nn::autograd::Tensor;
using namespace velquor::nn::autograd::ops;
using namespace velquor::nn::test;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

template <class PoolOp>
PoolOp make_pool(Tensor& x, Tensor& out, const Window2d& w) {
  // The fields go to the constructor in Window2d's order: channels, in_h, in_w, kernel, stride,
  // pad.
  return PoolOp(&x, &out, w.channels, w.in_h, w.in_w, w.kernel_size, w.stride, w.pad);
}

TEST(Window2d, DerivesTheOutputSizeByTruncatingDivision) {
  struct Case {
    Window2d window;
    int out_h;
    int out_w;
  };
  // The size is (in + 2 * pad - kernel) / stride + 1: (5 - 2) / 2 + 1 = 2, (2 - 3) / 2 + 1 = 1
  // because -1 / 2 truncates to 0, (4 + 2 - 3) / 1 + 1 = 4, and (28 + 2 - 3) / 2 + 1 = 14.
  const Case cases[] = {
      {{1, 5, 5, 2, 2, 0}, 2, 2},  // the last row and column are not covered
      {{1, 2, 3, 3, 2, 0}, 1, 1},  // (2 - 3) / 2 truncates to 0
      {{1, 4, 4, 3, 1, 1}, 4, 4},
      {{1, 28, 28, 3, 2, 1}, 14, 14},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.window.out_h(), c.out_h);
    EXPECT_EQ(c.window.out_w(), c.out_w);
    EXPECT_EQ(window_fault(c.window), nullptr);
  }
}

TEST(Window2d, RefusesGeometryThatProducesNoOutput) {
  // The same one-row overhang as the accepted 2x3 case is refused here with stride 1, since (3 -
  // 4) / 1 + 1 = 0. The last three cases reach 1 + 2 * 2^30 = 2^31 + 1, 2^16 * 2^8 * 2^8 = 2^32,
  // and 46341^2 = 2147488281.
  const Window2d cases[] = {
      {1, 4, 4, 0, 1, 0},                       // kernel below 1
      {1, 4, 4, 2, 0, 0},                       // stride below 1
      {1, 4, 4, 2, -1, 0},                      // negative stride
      {1, 4, 4, 2, 1, -1},                      // negative pad
      {0, 4, 4, 2, 1, 0},                       // no channel
      {1, 0, 4, 1, 1, 0},                       // no row
      {1, 3, 4, 4, 1, 0},                       // window taller than the input
      {1, 4, 2, 5, 1, 1},                       // window wider than the padded input
      {1, 1, 1, 1, 1, 1 << 30},                 // the padded size overflows 32 bits
      {1 << 16, 1 << 8, 1 << 8, 1, 1, 0},       // a sample of 2^32 elements
      {1, 46341, 46341, 1, 1, 0},               // a plane of more than 2^31 - 1 elements
  };
  for (const Window2d& w : cases) {
    SCOPED_TRACE(::testing::Message() << w.channels << " " << w.in_h << "x" << w.in_w << " k" << w.kernel_size
                                      << " s" << w.stride << " p" << w.pad);
    EXPECT_NE(window_fault(w), nullptr);
    EXPECT_THROW(check_window(w, "MaxPool2dLayer"), std::invalid_argument);
  }
  // The message is the layer name given, then the first fault found.
  try {
    check_window({1, 4, 4, 2, 0, 0}, "MaxPool2dLayer");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "MaxPool2dLayer: stride must be at least 1");
  }
}

struct PoolCase {
  const char* name;
  int batch;
  Window2d window;
};

// In the padding case the padded size is 6, so (6 - 2) / 3 + 1 = 2 windows per axis, and the first
// one spans only padding rows and columns. In the overhang case the height gives (2 - 3) / 2 + 1 =
// 1 row of windows.
const PoolCase pool_cases[] = {
    {"2x2 windows, stride 2, the last row and column uncovered", 2, {2, 5, 5, 2, 2, 0}},
    {"overlapping 3x3 windows, stride 1, pad 1", 2, {1, 3, 3, 3, 1, 1}},
    {"2x2 windows, stride 1, pad 1, on 4x6 planes", 1, {3, 4, 6, 2, 1, 1}},
    {"3x3 windows, stride 2, pad 1, three samples", 3, {2, 6, 5, 3, 2, 1}},
    {"windows wholly in the padding", 2, {1, 2, 2, 2, 3, 2}},
    {"3x3 windows overhanging the far edge, stride 2", 2, {2, 2, 5, 3, 2, 0}},
};

template <class PoolOp>
void expect_pool_matches_reference(Pool pool) {
  for (const PoolCase& c : pool_cases) {
    SCOPED_TRACE(c.name);
    // Each row of x is one sample of channels * in_h * in_w values; out starts with one element,
    // and forward resizes it.
    Tensor x({c.batch, c.window.in_sample()}, true);
    fill_random(x.data, 7);
    Tensor out({1}, true);
    PoolOp op = make_pool<PoolOp>(x, out, c.window);
    // The op is compared with pool_reference, computed in float64 from the input values, within a
    // tolerance of 1e-6.
    expect_matches_reference(
        op, {&x}, out,
        [&](const std::vector<Values>& in) { return pool_reference(in[0], c.window, c.batch, pool); }, 1e-6);
    EXPECT_EQ(out.shape, (Shape{c.batch, c.window.out_sample()}));
  }
}

TEST(AvgPool2dOp, MatchesAFloat64Reference) { expect_pool_matches_reference<AvgPool2dOp>(Pool::kAverage); }
TEST(MaxPool2dOp, MatchesAFloat64Reference) { expect_pool_matches_reference<MaxPool2dOp>(Pool::kMaximum); }

// Cases that a finite difference cannot settle: ties, NaN, infinities, and windows without cells.
TEST(MaxPool2dOp, RoutesTheGradientToTheFirstOrderedMaximum) {
  // x_grad assumes output gradients of 1, 10, 100 and so on, so each input's sum shows which
  // outputs routed to it.
  struct Case {
    const char* name;
    Window2d window;
    std::vector<float> x;
    std::vector<float> out;
    std::vector<int> argmax;
    std::vector<float> x_grad;  // for an output gradient of 1, 10, 100, ...
  };
  // In the first case, the windows over columns 0-1 and 1-2 each pick their first 3, at positions
  // 0 and 1. In the NaN case, the windows find 2 at position 1 and 5 at position 2. A window with
  // no ordered value outputs -infinity, records -1 and passes no gradient back.
  const Case cases[] = {
      {"ties in overlapping windows",
       {1, 2, 3, 2, 1, 0},
       {3, 3, 3, 0, 0, 0},
       {3, 3},
       {0, 1},
       {1, 10, 0, 0, 0, 0}},
      {"a tie across rows", {1, 2, 2, 2, 1, 0}, {1, 3, 3, 2}, {3}, {1}, {0, 1, 0, 0}},
      {"NaN never wins",
       {1, 2, 4, 2, 2, 0},
       {kNaN, 2, 5, kNaN, kNaN, kNaN, kNaN, kNaN},
       {2, 5},
       {1, 2},
       {0, 1, 10, 0, 0, 0, 0, 0}},
      {"a window of NaN only", {1, 2, 2, 2, 1, 0}, {kNaN, kNaN, kNaN, kNaN}, {-kInf}, {-1}, {0, 0, 0, 0}},
      {"a window of -infinity only",
       {1, 2, 2, 2, 1, 0},
       {-kInf, -kInf, -kInf, -kInf},
       {-kInf},
       {-1},
       {0, 0, 0, 0}},
      {"windows in the padding", {1, 1, 1, 1, 2, 1}, {4}, {-kInf, -kInf, -kInf, -kInf}, {-1, -1, -1, -1}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tensor x({1, static_cast<std::int64_t>(c.x.size())}, true);
    std::copy(c.x.begin(), c.x.end(), x.data.data());
    Tensor out({1}, true);
    MaxPool2dOp op = make_pool<MaxPool2dOp>(x, out, c.window);
    op.forward();
    EXPECT_EQ(values_of(out.data), c.out);
    // argmax may be longer than the current output, so only its first out.size() positions are
    // compared.
    const auto chosen_end = op.argmax.begin() + static_cast<std::ptrdiff_t>(c.out.size());
    EXPECT_EQ(std::vector<int>(op.argmax.begin(), chosen_end), c.argmax);
    float g = 1.0f;
    for (std::int64_t i = 0; i < out.grad.size(); ++i, g *= 10.0f) out.grad.data()[i] = g;
    op.backward();
    EXPECT_EQ(values_of(x.grad), c.x_grad);
  }
}

TEST(AvgPool2dOp, DividesByTheWholeWindowAtThePadding) {
  // A 2x2 window with pad 1 at the top-left corner covers one real cell.
  Tensor x({1, 4}, true);
  std::copy_n(std::vector<float>{8, 4, 4, 4}.begin(), 4, x.data.data());
  Tensor out({1}, true);
  // A 2x2 input with a 2x2 kernel, stride 2 and pad 1 gives (2 + 2 - 2) / 2 + 1 = 2 windows per
  // axis, each covering one real cell: 8 / 4 = 2, and 4 / 4 = 1 for the others.
  AvgPool2dOp op(&x, &out, 1, 2, 2, 2, 2, 1);
  op.forward();
  EXPECT_EQ(values_of(out.data), (std::vector<float>{2, 1, 1, 1}));
  out.grad.fill(4.0f);
  op.backward();
  // Each input cell lies in exactly one window, so it gets 4 / 4 = 1.
  EXPECT_EQ(values_of(x.grad), std::vector<float>(4, 1.0f));
}

TEST(MaxPool2dOp, KeepsItsPositionsForSmallerBatches) {
  const Window2d w{2, 4, 4, 2, 2, 0};
  Tensor x({3, w.in_sample()}, true);
  fill_random(x.data, 3);
  Tensor out({1}, true);
  MaxPool2dOp op = make_pool<MaxPool2dOp>(x, out, w);
  op.forward();
  // argmax_capacity counts the samples the position buffer can hold.
  EXPECT_EQ(op.argmax_capacity, 3);
  ASSERT_EQ(op.argmax.size(), 3u * w.out_sample());
  const int* const positions = op.argmax.data();

  x.resize({1, w.in_sample()});
  fill_random(x.data, 4);
  op.forward();
  EXPECT_EQ(op.argmax_capacity, 3);
  // A smaller batch reuses the same buffer, at the same address and length.
  EXPECT_EQ(op.argmax.data(), positions);
  EXPECT_EQ(op.argmax.size(), 3u * w.out_sample());
  out.grad.fill(1.0f);
  op.backward();  // one sample's gradient: one cell per window
  float total = 0.0f;
  for (std::int64_t i = 0; i < x.grad.size(); ++i) total += x.grad.data()[i];
  // With output gradient 1, the total is out_sample = 2 * 2 * 2 = 8, so backward covered only the
  // one current sample and not the three the buffer holds.
  EXPECT_EQ(total, static_cast<float>(w.out_sample()));

  x.resize({4, w.in_sample()});
  op.forward();
  // A larger batch grows the buffer to the new sample count.
  EXPECT_EQ(op.argmax_capacity, 4);
  EXPECT_EQ(op.argmax.size(), 4u * w.out_sample());
}

TEST(PoolingOps, LeaveAnInputWithoutGradientAlone) {
  // x is built without requires_grad, so the backward passes must leave its gradient buffer empty.
  Tensor x({2, 16});
  fill_random(x.data, 5);
  Tensor avg_out({1}, true), max_out({1}, true);
  AvgPool2dOp avg(&x, &avg_out, 1, 4, 4, 2, 2, 0);
  MaxPool2dOp max(&x, &max_out, 1, 4, 4, 2, 2, 0);
  for (velquor::nn::autograd::Op* op : {static_cast<velquor::nn::autograd::Op*>(&avg),
                                        static_cast<velquor::nn::autograd::Op*>(&max)}) {
    op->forward();
  }
  avg_out.grad.fill(1.0f);
  max_out.grad.fill(1.0f);
  avg.backward();
  max.backward();
  EXPECT_TRUE(x.grad.empty());
}

TEST(PoolingOps, RefuseInputsThatHoldFewerCellsThanTheirGeometryReads) {
  struct Case {
    const char* name;
    Shape input;
    Window2d window;
  };
  // Every case has a cell count that differs from what the batch and geometry read, a first
  // dimension that does not fit a signed 32-bit int (3000000000), or geometry that check_window
  // refuses.
  const Case cases[] = {
      {"a row short of 4x4 planes", {2, 15}, {1, 4, 4, 2, 2, 0}},
      {"a row longer than 4x4 planes", {2, 17}, {1, 4, 4, 2, 2, 0}},
      {"two samples in one row", {1, 32}, {1, 4, 4, 2, 2, 0}},
      {"planes of the wrong height", {2, 1, 3, 4}, {1, 4, 4, 2, 2, 0}},
      {"a channel short", {3, 32}, {3, 4, 4, 2, 2, 0}},
      {"no first dimension", {}, {1, 4, 4, 2, 2, 0}},
      {"a first dimension that is negative in 32 bits", {3000000000LL, 0}, {1, 4, 4, 2, 2, 0}},
      {"stride 0", {1, 16}, {1, 4, 4, 2, 0, 0}},
      {"a window larger than the input", {1, 16}, {1, 4, 4, 5, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tensor x(c.input);
    Tensor out({5}, true);
    // out is filled with 9 so that any write by a refused forward would show.
    out.data.fill(9.0f);
    AvgPool2dOp avg = make_pool<AvgPool2dOp>(x, out, c.window);
    expect_forward_refused(avg, out);
    MaxPool2dOp max = make_pool<MaxPool2dOp>(x, out, c.window);
    expect_forward_refused(max, out);
    // A refused forward leaves the max op with no position buffer.
    EXPECT_EQ(max.argmax_capacity, 0);
  }
}

TEST(PoolingOps, BackwardRefusesTensorsReshapedSinceForward) {
  const Window2d w{1, 4, 4, 2, 2, 0};
  struct Case {
    const char* name;
    std::function<void(Tensor& x, Tensor& out)> reshape;
    // The max op also refuses a larger batch because its positions cover only the two samples of
    // the forward.
    bool average_refuses;  // the average keeps nothing from its forward
  };
  const Case cases[] = {
      {"the output lost its gradient's cells", [](Tensor&, Tensor& out) { out.resize({1, 2}); }, true},
      {"gradient switched on without a buffer",
       [](Tensor& x, Tensor&) {
         x = Tensor(x.shape);
         x.requires_grad = true;
       },
       true},
      {"the input's rows widened",
       [&](Tensor& x, Tensor&) { x.resize({2, w.in_sample() + 1}); },
       true},
      {"more samples than the forward chose cells for",
       [&](Tensor& x, Tensor& out) {
         x.resize({3, w.in_sample()});
         out.resize({3, w.out_sample()});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tensor x({2, w.in_sample()}, true), avg_out({1}, true), max_out({1}, true);
    fill_random(x.data, 2);
    AvgPool2dOp avg = make_pool<AvgPool2dOp>(x, avg_out, w);
    MaxPool2dOp max = make_pool<MaxPool2dOp>(x, max_out, w);
    avg.forward();
    max.forward();
    // Each output gets the same change; in the second case x is replaced twice by a fresh tensor
    // without a gradient buffer.
    c.reshape(x, avg_out);
    c.reshape(x, max_out);
    avg_out.grad.fill(1.0f);
    max_out.grad.fill(1.0f);
    if (c.average_refuses) expect_backward_refused(avg, {&x});
    expect_backward_refused(max, {&x});
  }
}

}  // namespace
