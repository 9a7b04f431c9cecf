/*
 * Checks the convolution operation against a float64 reference, the adjointness of its unfolding
 * and folding, bit-for-bit independence from the thread count, reuse of its per-sample buffers, a
 * frozen weight and the refusal of operands that do not fit its geometry. ConvTensors builds the
 * input, weight, bias and output for one geometry from fixed seeds. Its op() makes a Conv2dOp over
 * those members, so each test builds the tensors first, then the operation, then runs forward and
 * backward on it.
 */
#include "autograd/ops/conv2d.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "float64_references.h"
#include "reference_check.h"
#include "test_support.h"

namespace {

using velquor::nn::autograd::FloatBuffer;
using velquor::nn::autograd::Shape;
using velquor::nn::autograd::Tensor;
using namespace velquor::nn::autograd::ops;
using namespace velquor::nn::test;

// A layer's tensors for a geometry, filled from fixed seeds.
struct ConvTensors {
  // The weight has one row per output channel; passing false for weight_requires_grad makes the
  // frozen weight used below. Each tensor gets its own seed, so the three are never filled alike.
  ConvTensors(const Window2d& w, int out_channels_in, int batch, bool weight_requires_grad = true)
      : window(w),
        out_channels(out_channels_in),
        x({batch, w.in_sample()}, true),
        weight({out_channels_in, conv_kernel_rows(w)}, weight_requires_grad),
        bias({1, out_channels_in}, true) {
    fill_random(x.data, 1);
    fill_random(weight.data, 2);
    fill_random(bias.data, 3);
  }
  // The operation takes the addresses of x, weight, bias and out, so this object must stay in
  // place while the operation is used. It reads window and out_channels as they are at this call,
  // which lets a test change them beforehand.
  Conv2dOp op() {
    return Conv2dOp(&x, &weight, &bias, &out, window.channels, out_channels, window.in_h, window.in_w,
                    window.kernel_size, window.stride, window.pad);
  }
  // The batch comes from x's current first dimension, so after x is resized the reference covers
  // only the new samples.
  Values reference(const std::vector<Values>& in) const {
    return conv_reference(in[0], in[1], in[2], window, out_channels, static_cast<int>(x.shape[0]));
  }

  Window2d window;
  int out_channels;
  Tensor x;
  Tensor weight;
  Tensor bias;
  // Starts with a placeholder shape; the check after forward expects the operation to shape it as
  // {batch, out_channels * out_plane}.
  Tensor out{Shape{1}, true};
};

struct ConvCase {
  const char* name;
  int batch;
  Window2d window;
  int out_channels;
};

// The geometries cover a 1x1 kernel, size-keeping padding, stride over a non-square image, windows
// that fall in the padding and a kernel overhanging the far edge.
const ConvCase conv_cases[] = {
    {"1x1 kernel: a matrix product per sample", 2, {3, 4, 4, 1, 1, 0}, 2},
    {"3x3 kernel, pad 1: the size is kept", 2, {2, 4, 4, 3, 1, 1}, 3},
    {"3x3 kernel, stride 2, pad 1, on 5x6 images", 3, {2, 5, 6, 3, 2, 1}, 4},
    {"2x2 kernel, stride 3, pad 2: windows in the padding", 1, {1, 5, 5, 2, 3, 2}, 2},
    {"3x3 kernel overhanging the far edge, stride 2", 2, {1, 2, 5, 3, 2, 0}, 2},
};

TEST(Conv2dOp, MatchesAFloat64Reference) {
  for (const ConvCase& c : conv_cases) {
    SCOPED_TRACE(c.name);
    ConvTensors t(c.window, c.out_channels, c.batch);
    Conv2dOp op = t.op();
    // The forward result is compared with the lambda's float64 result within 1e-5.
    expect_matches_reference(
        op, {&t.x, &t.weight, &t.bias}, t.out, [&](const std::vector<Values>& in) { return t.reference(in); },
        1e-5);
    EXPECT_EQ(t.out.shape, (Shape{c.batch, std::int64_t{c.out_channels} * c.window.out_plane()}));
  }
}

// im2col and col2im are adjoint: <im2col(x), d> = <x, col2im(d)> for every geometry.
TEST(Conv2dOp, FoldsColumnsBackAsTheAdjointOfTheUnfolding) {
  // The same geometries as above, this time driving im2col and col2im directly.
  for (const ConvCase& c : conv_cases) {
    SCOPED_TRACE(c.name);
    const Window2d& w = c.window;
    const int k = w.kernel_size;
    FloatBuffer image(w.in_sample()), columns(std::int64_t{conv_kernel_rows(w)} * w.out_plane());
    FloatBuffer folded(w.in_sample()), direction(columns.size());
    fill_random(image, 4);
    fill_random(direction, 5);
    im2col(image.data(), w.channels, w.in_h, w.in_w, k, k, w.pad, w.pad, w.stride, w.stride, columns.data());
    col2im(direction.data(), w.channels, w.in_h, w.in_w, k, k, w.pad, w.pad, w.stride, w.stride, folded.data());
    // Both products are accumulated in double, and the tolerance grows with their size, so float
    // rounding in long sums does not fail the check.
    double unfolded_product = 0.0, folded_product = 0.0;
    for (std::int64_t i = 0; i < columns.size(); ++i) {
      unfolded_product += double{columns.data()[i]} * direction.data()[i];
    }
    for (std::int64_t i = 0; i < image.size(); ++i) {
      folded_product += double{image.data()[i]} * folded.data()[i];
    }
    EXPECT_NEAR(unfolded_product, folded_product, 1e-5 * (1.0 + std::abs(folded_product)));
  }
}

// The operation sizes its per-thread buffers when it is made.
Conv2dOp made_under(int threads, ConvTensors& t) {
  // The scope ends when this returns, so this thread count is in force only while the operation
  // sizes its buffers.
  const ThreadCount scope(threads);
  return t.op();
}

// Teams of every size, made under one thread count and run under another (a team larger than the
// per-thread buffers made for is capped), give the same results bit for bit, the weight and bias
// gradients included: their partial sums belong to runs of samples, not to threads.
TEST(Conv2dOp, NoResultDependsOnTheThreadCount) {
  start_with_whole_teams();
  struct Case {
    const char* name;
    Window2d window;
    int out_channels;
    // Batches of 13 and 40 divide unevenly by every team tested here.
    int batch;  // splits unevenly over every team below
  };
  const Case cases[] = {
      {"too little work for a second thread", {3, 9, 7, 3, 2, 1}, 5, 13},
      {"one partial sum per sample", {8, 32, 32, 3, 1, 1}, 16, 13},
      {"runs of several samples", {128, 4, 4, 3, 1, 1}, 64, 40},
  };
  struct Result {
    std::vector<float> out, x_grad, weight_grad, bias_grad;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh tensors for each run start from the same seeds, so only the thread counts differ
    // between runs.
    const auto run = [&](int threads_at_construction, int threads_when_run) {
      ConvTensors t(c.window, c.out_channels, c.batch);
      Conv2dOp op = made_under(threads_at_construction, t);
      ThreadCount running(threads_when_run);
      op.forward();
      fill_random(t.out.grad, 6);
      op.backward();
      // Checked after backward, so a thread setting that either pass changes and leaves behind
      // would show here.
      EXPECT_EQ(omp_get_max_threads(), threads_when_run);  // the loops' own setting did not leak
      return Result{values_of(t.out.data), values_of(t.x.grad), values_of(t.weight.grad),
                    values_of(t.bias.grad)};
    };
    const Result single = run(1, 1);
    // In {2, 6} the run has more threads than buffers were made for; in {6, 2} it has fewer.
    for (const auto& [made, running] : {std::pair{3, 3}, {4, 4}, {8, 8}, {2, 6}, {6, 2}}) {
      SCOPED_TRACE(::testing::Message() << made << " threads at construction, " << running << " when run");
      const Result r = run(made, running);
      EXPECT_EQ(r.out, single.out);
      EXPECT_EQ(r.x_grad, single.x_grad);
      EXPECT_EQ(r.weight_grad, single.weight_grad);
      EXPECT_EQ(r.bias_grad, single.bias_grad);
    }
  }
}

TEST(Conv2dOp, ReusesItsBuffersForASmallerBatch) {
  const Window2d w{2, 5, 5, 3, 1, 1};
  ConvTensors t(w, 3, 4);
  Conv2dOp op = t.op();
  op.forward();
  fill_random(t.out.grad, 7);
  op.backward();
  // One columns buffer per sample for the batch of 4.
  ASSERT_EQ(op.cols.size(), 4u);
  // Records where each per-sample buffer's data lives, so that any reallocation on the smaller
  // batch would show as a changed pointer.
  std::vector<const float*> buffers;
  for (const auto* list : {&op.cols, &op.wgrad, &op.bgrad, &op.dcols}) {
    for (const FloatBuffer& b : *list) buffers.push_back(b.data());
  }

  // Two new samples: the results cover exactly them, from this forward's columns.
  t.x.resize({2, w.in_sample()});
  fill_random(t.x.data, 8);
  expect_matches_reference(
      op, {&t.x, &t.weight, &t.bias}, t.out,
      [&](const std::vector<Values>& in) { return t.reference(in); }, 1e-5);
  // The capacity stays at the larger batch rather than shrinking to 2.
  EXPECT_EQ(op.cols_capacity, 4);
  std::vector<const float*> after;
  for (const auto* list : {&op.cols, &op.wgrad, &op.bgrad, &op.dcols}) {
    for (const FloatBuffer& b : *list) after.push_back(b.data());
  }
  EXPECT_EQ(after, buffers);
}

// A weight that does not require gradients gets no gradient, and the input and bias gradients stay
// equal bit for bit to those of the trained case.
TEST(Conv2dOp, LeavesAFrozenWeightAlone) {
  const Window2d w{2, 4, 4, 3, 1, 1};
  ConvTensors trained(w, 3, 2), frozen(w, 3, 2, false);
  for (ConvTensors* t : {&trained, &frozen}) {
    Conv2dOp op = t->op();
    op.forward();
    t->out.grad.fill(1.0f);
    op.backward();
  }
  EXPECT_TRUE(frozen.weight.grad.empty());
  EXPECT_EQ(values_of(frozen.x.grad), values_of(trained.x.grad));
  EXPECT_EQ(values_of(frozen.bias.grad), values_of(trained.bias.grad));
}

TEST(Conv2dOp, RefusesOperandsShorterThanItsGeometryReads) {
  const Window2d w{2, 4, 4, 3, 1, 0};
  struct Case {
    const char* name;
    std::function<void(ConvTensors&)> spoil;
    // Cases that keep the defaults spoil a tensor; the others change out_channels or the window
    // while the tensors stay sized for w.
    int out_channels = 3;
    Window2d window = {2, 4, 4, 3, 1, 0};
  };
  const Case cases[] = {
      {"an input a row short", [&](ConvTensors& t) { t.x.resize({2, w.in_sample() - 1}); }},
      {"an input a sample short", [&](ConvTensors& t) { t.x.resize({3, w.in_sample() - 10}); }},
      {"an input a row too long", [&](ConvTensors& t) { t.x.resize({2, w.in_sample() + 1}); }},
      {"two samples in one row", [&](ConvTensors& t) { t.x.resize({1, 2 * w.in_sample()}); }},
      {"an input without a first dimension", [](ConvTensors& t) { t.x.resize({}); }},
      {"a weight a row short", [](ConvTensors& t) { t.weight.resize({2, 18}); }},
      {"a bias an element short", [](ConvTensors& t) { t.bias.resize({1, 2}); }},
      {"no output channel", [](ConvTensors&) {}, 0},
      {"stride 0", [](ConvTensors&) {}, 3, {2, 4, 4, 3, 0, 0}},
      {"a kernel larger than the padded input", [](ConvTensors&) {}, 3, {2, 4, 4, 5, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConvTensors t(w, 3, 2);
    // The tensors were built for w, but the operation is made for the case's window and channel
    // count.
    t.window = c.window;
    t.out_channels = c.out_channels;
    c.spoil(t);
    // Filled with a known value, so any write by a refused forward would show.
    t.out.data.fill(9.0f);
    Conv2dOp op = t.op();
    expect_forward_refused(op, t.out);
    // Zero capacity shows the refusal came before any buffer was sized.
    EXPECT_EQ(op.cols_capacity, 0);
  }
}

// Each case runs a good forward, then reshapes or replaces a tensor before backward, which must
// refuse.
TEST(Conv2dOp, BackwardRefusesTensorsReshapedSinceForward) {
  const Window2d w{2, 4, 4, 3, 1, 1};
  struct Case {
    const char* name;
    std::function<void(ConvTensors&)> spoil;
  };
  const Case cases[] = {
      {"more samples than the columns hold",
       [&](ConvTensors& t) {
         t.x.resize({3, w.in_sample()});
         // The output is resized to match three samples, so only the columns, sized for two, are
         // short.
         t.out.resize({3, 3 * w.out_plane()});
       }},
      {"the output's gradient lost cells", [](ConvTensors& t) { t.out.resize({2, 5}); }},
      {"the input's rows widened", [&](ConvTensors& t) { t.x.resize({2, w.in_sample() + 1}); }},
      {"the weight shrank", [](ConvTensors& t) { t.weight.resize({3, 5}); }},
      {"the bias shrank", [](ConvTensors& t) { t.bias.resize({1, 1}); }},
      {"the input's gradient switched on without a buffer",
       [](ConvTensors& t) {
         // A fresh tensor with requires_grad set after construction, which by the case's name has
         // no gradient buffer.
         t.x = Tensor(t.x.shape);
         t.x.requires_grad = true;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConvTensors t(w, 3, 2);
    Conv2dOp op = t.op();
    op.forward();
    c.spoil(t);
    t.out.grad.fill(1.0f);
    expect_backward_refused(op, {&t.x, &t.weight, &t.bias});
  }

  // An operation never run forward has no columns, so backward is refused even though the output
  // is sized correctly.
  ConvTensors never_run(w, 3, 2);
  Conv2dOp op = never_run.op();
  never_run.out.resize({2, 3 * w.out_plane()});
  expect_backward_refused(op, {&never_run.x, &never_run.weight, &never_run.bias});
}

}  // namespace
