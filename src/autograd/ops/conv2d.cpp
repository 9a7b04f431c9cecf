/*
 * Implements the convolution's im2col and col2im kernels and Conv2dOp's forward and backward. Both
 * kernels share one walk, for_each_column_segment, so unfolding and folding agree on every index.
 * The forward checks the geometry and operands, grows the per-sample column matrices when the
 * batch exceeds cols_capacity, then unfolds and multiplies each sample on its own. The backward
 * reads those column matrices, so it must follow a forward on the same batch. It sums weight and
 * bias gradients into one accumulator per run of samples and adds the runs together in order.
 */
#include "autograd/ops/conv2d.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "autograd/ops/op_support.h"
#include "autograd/threads/sample_loop.h"

namespace velquor::nn::autograd::ops {
namespace {

// A sample's block of a batch starts wherever the sample size puts it, not on a vector boundary.
using SampleMatrixMap = Eigen::Map<RowMajorMatrix>;
using ConstSampleMatrixMap = Eigen::Map<const RowMajorMatrix>;
using VectorMap = Eigen::Map<Eigen::VectorXf, Eigen::AlignedMax>;

// The output positions o in [first, last) whose input position o x stride + offset - pad lies in
// [0, in_size), out of [0, out_size).
struct Span {
  int first;
  int last;
};

// Example: offset 0, stride 2, pad 3, in_size 5, out_size 4 gives shift -3, first (2 - 1 + 3) / 2
// = 2 and last min(4, (5 - 1 + 3) / 2 + 1) = 4, so outputs 2 and 3 read inputs 1 and 3, while
// outputs 0 and 1 would read -3 and -1.
Span positions_inside(int offset, int stride, int pad, int in_size, int out_size) {
  const std::int64_t shift = std::int64_t{offset} - pad;  // the input position of output 0
  // The ceiling of -shift / stride: the first output whose position reaches input 0. The numerator
  // is positive here, so truncating division yields the ceiling.
  const std::int64_t first = shift >= 0 ? 0 : (stride - 1 - shift) / stride;
  // The floor of (in_size - 1 - shift) / stride, plus one, is the end of the outputs still inside.
  // The numerator is non-negative once shift < in_size, and 64-bit arithmetic keeps the sums from
  // overflowing int.
  const std::int64_t last =
      shift >= in_size ? 0 : std::min<std::int64_t>(out_size, (in_size - 1 - shift) / stride + 1);
  // Padding wider than the output can put first past last: shift -5, stride 1, out_size 3 gives
  // first 5 and last 3. Clamping first turns that into the empty span {3, 3} rather than a
  // negative length.
  return {static_cast<int>(std::min(first, last)), static_cast<int>(last)};
}

// out_h and out_w use the floor formula: height 5, pad 1, kernel 3, stride 2 gives (5 + 2 - 3) / 2
// + 1 = 3 output rows.
struct ColumnGeometry {
  int channels, height, width, kernel_h, kernel_w, pad_h, pad_w, stride_h, stride_w;
  int out_h() const { return (height + 2 * pad_h - kernel_h) / stride_h + 1; }
  int out_w() const { return (width + 2 * pad_w - kernel_w) / stride_w + 1; }
};

// Calls visit(column, image, cols) for every output row of every column-matrix row r = (c, kh, kw),
// in that order: `column` indexes the segment's first element, r x out_h x out_w + oh x out_w;
// `image` is the image index that output column 0 would read, the image index for output column ow
// being image + ow x stride_w; `cols` holds the output columns that read inside the image, and is
// empty when the whole segment reads padding.
template <class Visit>
void for_each_column_segment(const ColumnGeometry& g, const Visit& visit) {
  const int out_h = g.out_h(), out_w = g.out_w();
  // The running start of the current segment. The loop order c, kh, kw, oh advances it by out_w
  // per segment, so it ends at channels x kernel_h x kernel_w x out_h x out_w, the column matrix's
  // size.
  int column = 0;
  for (int c = 0; c < g.channels; ++c) {
    for (int kh = 0; kh < g.kernel_h; ++kh) {
      // The inside output rows depend only on kh and the inside columns only on kw, so each span
      // is computed once per kernel cell rather than per segment.
      const Span rows = positions_inside(kh, g.stride_h, g.pad_h, g.height, out_h);
      for (int kw = 0; kw < g.kernel_w; ++kw) {
        const Span cols = positions_inside(kw, g.stride_w, g.pad_w, g.width, out_w);
        for (int oh = 0; oh < out_h; ++oh, column += out_w) {
          if (oh < rows.first || oh >= rows.last) {
            // The window row lies in the padding: the span is empty, so the image index 0 is never
            // dereferenced.
            visit(column, 0, Span{0, 0});
          } else {
            // Input row oh x stride_h + kh - pad_h of channel c is inside here. kw - pad_w may be
            // negative, so this index can lie before the row, but only columns in `cols` are ever
            // added to it.
            visit(column, (c * g.height + oh * g.stride_h + kh - g.pad_h) * g.width + kw - g.pad_w, cols);
          }
        }
      }
    }
  }
}

}  // namespace

void im2col(const float* image, int channels, int height, int width, int kernel_h, int kernel_w,
            int pad_h, int pad_w, int stride_h, int stride_w, float* columns) {
  const ColumnGeometry g{channels, height, width, kernel_h, kernel_w, pad_h, pad_w, stride_h, stride_w};
  const int out_w = g.out_w();
  for_each_column_segment(g, [&](int column, int source, Span cols) {
    float* const segment = columns + column;
    // Leading padding, then the inside run, then trailing padding. With an empty span (first =
    // last = 0) the last fill covers the whole segment, so every element is written.
    std::fill(segment, segment + cols.first, 0.0f);
    if (stride_w == 1 && cols.first < cols.last) {  // a contiguous run; no pointer formed for none
      std::copy(image + (source + cols.first), image + (source + cols.last), segment + cols.first);
    } else {
      // The strided copy. An empty span with stride 1 also lands here, where the loop does
      // nothing.
      for (int ow = cols.first; ow < cols.last; ++ow) segment[ow] = image[source + ow * stride_w];
    }
    std::fill(segment + cols.last, segment + out_w, 0.0f);
  });
}

// Adds rather than stores, so the image must already hold the sum to extend. The backward passes
// x->grad, so the input gradient accumulates across calls.
void col2im(const float* columns, int channels, int height, int width, int kernel_h, int kernel_w,
            int pad_h, int pad_w, int stride_h, int stride_w, float* image) {
  const ColumnGeometry g{channels, height, width, kernel_h, kernel_w, pad_h, pad_w, stride_h, stride_w};
  for_each_column_segment(g, [&](int column, int target, Span cols) {
    const float* const segment = columns + column;
    for (int ow = cols.first; ow < cols.last; ++ow) image[target + ow * stride_w] += segment[ow];
  });
}

// The thread count is read once here. dcols gets one buffer per thread for the backward's column
// gradients; those buffers are sized only when a backward needs them.
Conv2dOp::Conv2dOp(Tensor* x_in, Tensor* weight_in, Tensor* bias_in, Tensor* out_in, int in_channels_in,
                   int out_channels_in, int in_h_in, int in_w_in, int kernel_size_in, int stride_in,
                   int pad_in)
    : x(x_in), weight(weight_in), bias(bias_in), out(out_in), in_channels(in_channels_in),
      out_channels(out_channels_in), in_h(in_h_in), in_w(in_w_in), kernel_size(kernel_size_in),
      stride(stride_in), pad(pad_in), num_threads(omp_get_max_threads()),
      dcols(static_cast<std::size_t>(num_threads)) {}

void Conv2dOp::forward() {
  const Window2d w = window();
  check_conv_window(w, out_channels, "Conv2dOp");
  const int batch = checked_batch(*x, w, "Conv2dOp");
  const int rows = conv_kernel_rows(w), in_sample = w.in_sample(), out_plane = w.out_plane();
  // The products are taken in 64 bits so that a large geometry cannot wrap around and slip past
  // the size check.
  if (weight->data.size() < std::int64_t{out_channels} * rows) {
    throw std::invalid_argument("Conv2dOp: the weight holds fewer than "
                                "out_channels x in_channels x kernel_size x kernel_size elements");
  }
  if (bias->data.size() < out_channels) {
    throw std::invalid_argument("Conv2dOp: the bias holds fewer than out_channels elements");
  }
  const int out_sample = out_channels * out_plane;
  resize_output(*out, {batch, out_sample});
  // The column matrices only grow. A smaller batch reuses the first batch entries, so cols[n]
  // exists for every n below cols_capacity.
  if (batch > cols_capacity) {
    cols.resize(static_cast<std::size_t>(batch));
    for (FloatBuffer& columns : cols) size_buffer(columns, std::int64_t{rows} * out_plane);
    cols_capacity = batch;
  }

  const ConstMatrixMap weights(weight->data.data(), out_channels, rows);
  const float* const shift = bias->data.data();
  // The cost per sample: one pass over the rows x out_plane column matrix to unfold it, plus
  // out_channels multiply-adds per element for the product.
  const double work_per_sample = static_cast<double>(rows) * out_plane * (out_channels + 1);
  // Each sample writes only its own column matrix and its own output row, so the samples share no
  // writable state.
  threads::for_each_sample(batch, work_per_sample, [&](int n, int) {
    float* const columns = cols[static_cast<std::size_t>(n)].data();
    im2col(x->data.data() + std::int64_t{n} * in_sample, in_channels, in_h, in_w, kernel_size,
           kernel_size, pad, pad, stride, stride, columns);
    SampleMatrixMap result(out->data.data() + std::int64_t{n} * out_sample, out_channels, out_plane);
    result.noalias() = weights * ConstMatrixMap(columns, rows, out_plane);
    // The product overwrote the row, so bias j is added afterwards to every position of output
    // channel j.
    for (int j = 0; j < out_channels; ++j) result.row(j).array() += shift[j];
  });
}

void Conv2dOp::backward() {
  const Window2d w = window();
  require_backward(conv_window_fault(w, out_channels) == nullptr, "Conv2dOp");
  const int batch = batch_of(*x, w.in_sample());
  const int rows = conv_kernel_rows(w), in_sample = w.in_sample(), out_plane = w.out_plane();
  const int out_sample = out_channels * out_plane;
  const std::int64_t weight_count = std::int64_t{out_channels} * rows;
  const bool input_takes_gradient = x->requires_grad;
  // Every sample's column matrix from the forward is read below, so the batch may not exceed what
  // cols holds.
  require_backward(batch >= 0 && batch <= cols_capacity, "Conv2dOp");
  require_backward(out->grad.size() == std::int64_t{batch} * out_sample, "Conv2dOp");
  // The weight values are read only for the input gradient, so their length is checked only in
  // that case.
  require_backward(!input_takes_gradient || (x->grad.size() >= std::int64_t{batch} * in_sample &&
                                             weight->data.size() >= weight_count),
                   "Conv2dOp");
  require_backward(!weight->requires_grad || weight->grad.size() >= weight_count, "Conv2dOp");
  require_backward(!bias->requires_grad || bias->grad.size() >= out_channels, "Conv2dOp");

  // See NOTE [ Sample loops ]: one weight and bias partial sum per run of samples.
  const threads::SampleRuns runs(batch, weight_count + out_channels);
  // The accumulator vectors only grow. Entries past run_count, left from a larger earlier batch,
  // stay untouched.
  const auto run_count = static_cast<std::size_t>(runs.count());
  if (wgrad.size() < run_count) {
    wgrad.resize(run_count);
    bgrad.resize(run_count);
  }
  for (std::size_t r = 0; r < run_count; ++r) {
    size_buffer(wgrad[r], weight_count);
    size_buffer(bgrad[r], out_channels);
  }
  // dcols is sized only when an input gradient is computed; otherwise it is never read.
  if (input_takes_gradient) {
    for (FloatBuffer& buffer : dcols) size_buffer(buffer, std::int64_t{rows} * out_plane);
  }

  const float* const weight_values = weight->data.data();
  // Both the weight-gradient product and, when the input takes a gradient, the transposed-weight
  // product cost out_channels multiply-adds per column element, plus one more pass.
  const double work_per_sample =
      static_cast<double>(rows) * out_plane * (out_channels * (input_takes_gradient ? 2 : 1) + 1);
  // Each run zeroes and fills its own accumulators, so the totals do not depend on which thread
  // takes which run. Only the column-gradient scratch is per thread, because it is filled and
  // consumed within one sample.
  const auto accumulate_run = [&](int run, int first, int last, int thread) {
    const auto r = static_cast<std::size_t>(run);
    wgrad[r].fill(0.0f);
    bgrad[r].fill(0.0f);
    for (int n = first; n < last; ++n) {
      const ConstSampleMatrixMap dy(out->grad.data() + std::int64_t{n} * out_sample, out_channels, out_plane);
      VectorMap(bgrad[r].data(), out_channels) += dy.rowwise().sum();
      const ConstMatrixMap columns(cols[static_cast<std::size_t>(n)].data(), rows, out_plane);
      MatrixMap(wgrad[r].data(), out_channels, rows).noalias() += dy * columns.transpose();
      if (input_takes_gradient) {
        float* const column_grad = dcols[static_cast<std::size_t>(thread)].data();
        const ConstMatrixMap weights(weight_values, out_channels, rows);
        MatrixMap(column_grad, rows, out_plane).noalias() = weights.transpose() * dy;
        // Sample n's slice of x->grad is disjoint from every other sample's, so concurrent runs
        // never add into the same cell.
        col2im(column_grad, in_channels, in_h, in_w, kernel_size, kernel_size, pad, pad, stride, stride,
               x->grad.data() + std::int64_t{n} * in_sample);
      }
    }
  };
  threads::for_each_sample_run(runs, work_per_sample, num_threads, accumulate_run);

  // The runs are added in index order on the calling thread, which fixes the summation order. The
  // sum adds onto whatever weight->grad already holds.
  if (weight->requires_grad) {
    ArrayMap total(weight->grad.data(), weight_count);
    for (std::size_t r = 0; r < run_count; ++r) total += const_array_of(wgrad[r]);
  }
  if (bias->requires_grad) {
    ArrayMap total(bias->grad.data(), out_channels);
    for (std::size_t r = 0; r < run_count; ++r) total += const_array_of(bgrad[r]);
  }
}

}  // namespace velquor::nn::autograd::ops
