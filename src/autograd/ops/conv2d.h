#pragma once
// Conv2dOp: the two-dimensional convolution placed by the convolution layer, with its im2col and
// col2im kernels.
//
// Input [N, in_channels x in_h x in_w], output [N, out_channels x out_h x out_w] in channel-major
// planes (window2d.h for the layout and the output size), so the output can feed a pooling
// operation directly. The weight is a row-major out_channels x K matrix, K = in_channels x
// kernel_size x kernel_size, whose column (c x kernel_size + kh) x kernel_size + kw pairs with the
// same row of a sample's column matrix; the bias holds one value per output channel.
//
// The forward unfolds every sample into a column matrix that it keeps for the backward, multiplies
// the weight with it and adds the bias. The backward sums the weight and bias gradients into one
// accumulator per run of samples, which the calling thread adds up in run order, and folds the
// transposed weight times the output gradient back into the input gradient. Both are loops over the
// samples (NOTE [ Sample loops ] in threads/sample_loop.h): no result depends on the thread count.
//
// The column matrices and the per-run accumulators are sized for the largest batch seen, the
// column-gradient buffers for the runtime's thread count at construction; they live as long as the
// operation, and re-running it on the same or a smaller batch allocates nothing. The backward's
// team is capped at that thread count.
//
// `forward` refuses an unusable geometry, an input whose samples are not in_channels x in_h x in_w
// floats each (`checked_batch`) and a weight or bias shorter than the geometry reads
// (std::invalid_argument, before anything is written); `backward` refuses, with
// std::runtime_error, tensors re-shaped since the forward and a batch larger than the column
// matrices hold.

#include <vector>

#include "autograd/float_buffer.h"
#include "autograd/op.h"
#include "autograd/ops/window2d.h"
#include "autograd/tensor.h"

namespace velquor::nn::autograd::ops {

// Unfolds one image [channels, height, width] into its column matrix: row (c, kh, kw) column
// (oh, ow) holds the image cell the window at (oh, ow) sees through kernel cell (kh, kw), or 0.0f
// in the padding. Every element of the column matrix is written.
void im2col(const float* image, int channels, int height, int width, int kernel_h, int kernel_w,
            int pad_h, int pad_w, int stride_h, int stride_w, float* columns);
// The adjoint: adds every element of a column matrix into the image cell it came from, in row
// order, dropping the padding; overlapping windows add several elements into one cell.
void col2im(const float* columns, int channels, int height, int width, int kernel_h, int kernel_w,
            int pad_h, int pad_w, int stride_h, int stride_w, float* image);

struct Conv2dOp final : Op {
  Conv2dOp(Tensor* x_in, Tensor* weight_in, Tensor* bias_in, Tensor* out_in, int in_channels_in,
           int out_channels_in, int in_h_in, int in_w_in, int kernel_size_in, int stride_in,
           int pad_in);
  void forward() override;
  void backward() override;
  Window2d window() const noexcept { return {in_channels, in_h, in_w, kernel_size, stride, pad}; }

  // Not owned.
  Tensor* x;
  Tensor* weight;
  Tensor* bias;
  Tensor* out;
  int in_channels;
  int out_channels;
  int in_h;
  int in_w;
  int kernel_size;
  int stride;
  int pad;
  // The batch size `cols` is sized for.
  int cols_capacity = 0;
  // The OpenMP runtime's maximum thread count at construction: the number of `dcols` buffers.
  int num_threads;
  // Per sample: its K x out_plane column matrix from the last forward.
  std::vector<FloatBuffer> cols;
  // Per run of samples (SampleRuns in threads/sample_loop.h): weight-gradient (out_channels x K) and
  // bias-gradient (out_channels) accumulators.
  std::vector<FloatBuffer> wgrad;
  std::vector<FloatBuffer> bgrad;
  // Per thread: the column gradient (K x out_plane) of the sample at hand.
  std::vector<FloatBuffer> dcols;
};

}  // namespace velquor::nn::autograd::ops
