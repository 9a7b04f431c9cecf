#pragma once
// The two-dimensional pooling operations AvgPool2dOp and MaxPool2dOp, placed by the pooling layers.
//
// Input [N, channels x in_h x in_w], output [N, channels x out_h x out_w] (window2d.h for the layout
// and the output size); padding cells are never read. The average always divides by
// kernel_size x kernel_size, however many window cells are padding. The maximum takes the first
// largest value in scan order (window rows, then columns; a NaN never wins) and remembers its
// position for the backward; a window without a real, ordered value gives -infinity and passes no
// gradient. Every pass is one loop over the samples (see NOTE [ Sample loops ] in threads/sample_loop.h).
//
// `forward` refuses an unusable geometry and an input whose samples are not channels x in_h x in_w
// floats each (`checked_batch`; std::invalid_argument, before anything is written); `backward`
// refuses, with std::runtime_error, tensors re-shaped since the forward. MaxPool2dOp's position
// buffer grows to the largest batch seen and lives as long as the operation; a smaller batch
// reuses it.

#include <vector>

#include "autograd/op.h"
#include "autograd/ops/window2d.h"
#include "autograd/tensor.h"

namespace velquor::nn::autograd::ops {

// Members shared by the two classes: the pointers, not owned, and the geometry.
struct Pool2dOp : Op, Window2d {
  Pool2dOp(Tensor* x_in, Tensor* out_in, int channels_in, int in_h_in, int in_w_in,
           int kernel_size_in, int stride_in, int pad_in)
      : Window2d{channels_in, in_h_in, in_w_in, kernel_size_in, stride_in, pad_in}, x(x_in), out(out_in) {}
  const Window2d& window() const noexcept { return *this; }

  Tensor* x;
  Tensor* out;
};

struct AvgPool2dOp final : Pool2dOp {
  using Pool2dOp::Pool2dOp;
  void forward() override;
  void backward() override;
};

struct MaxPool2dOp final : Pool2dOp {
  using Pool2dOp::Pool2dOp;
  void forward() override;
  void backward() override;

  // The batch size `argmax` is sized for.
  int argmax_capacity = 0;
  // Per output cell of the last forward: the chosen cell's position ih x in_w + iw within its
  // plane, or -1 when the window chose none.
  std::vector<int> argmax;
};

}  // namespace velquor::nn::autograd::ops
