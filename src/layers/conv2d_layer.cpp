/*
 * Builds and runs the learned convolution. The constructor checks the window and the output
 * channel count through conv_shapes before the base makes any tensor, stores the geometry, and
 * draws weight and bias at fan-in equal to the kernel's row count. forward checks the input
 * against that geometry and sizes the output from the batch and the output plane. It then places
 * one Conv2dOp, which is given the geometry as separate values.
 */
#include "layers/conv2d_layer.h"

#include "autograd/ops/conv2d.h"
#include "layers/fan_in_uniform_init.h"
#include "layers/layer_support.h"

namespace velquor::nn::layers {
namespace {

using autograd::ops::Window2d;

// Checked before any tensor is made.
WeightBiasLayer::Shapes conv_shapes(const Window2d& window, int out_channels) {
  // Throws before the WeightBiasLayer base constructs, so an impossible geometry never allocates a
  // tensor.
  autograd::ops::check_conv_window(window, out_channels, "Conv2dLayer");
  // For example, 3 input channels and a 5x5 kernel give filter rows of 75, so weight is
  // [out_channels, 75] and bias is [1, out_channels].
  return {{out_channels, autograd::ops::conv_kernel_rows(window)}, {1, out_channels}};
}

}  // namespace

Conv2dLayer::Conv2dLayer(int in_channels_in, int out_channels_in, int in_h_in, int in_w_in,
                         int kernel_size_in, int stride_in, int pad_in)
    : WeightBiasLayer(
          conv_shapes({in_channels_in, in_h_in, in_w_in, kernel_size_in, stride_in, pad_in},
                      out_channels_in),
          false),
      in_channels(in_channels_in),
      out_channels(out_channels_in),
      in_h(in_h_in),
      in_w(in_w_in),
      kernel_size(kernel_size_in),
      stride(stride_in),
      pad(pad_in) {
  // window() can be called here because every geometry member is initialised before the body runs;
  // the false passed to the base means no tensor carries the decay flag.
  fan_in_uniform_init(autograd::ops::conv_kernel_rows(window()), weight, bias);
}

Tensor* Conv2dLayer::forward(Tensor* input) {
  Tensor& x = require_input(input, "Conv2dLayer");
  const Window2d w = window();
  const int batch = autograd::ops::checked_batch(x, w, "Conv2dLayer");
  Tape* const tape = Tape::current();
  Tensor* const out =
      tape->alloc_output(Dims{batch, out_channels * w.out_plane()},
                         x.requires_grad || weight.requires_grad || bias.requires_grad, {&x});
  tape->make_op<autograd::ops::Conv2dOp>(&x, &weight, &bias, out, in_channels, out_channels, in_h,
                                         in_w, kernel_size, stride, pad)
      ->forward();
  return out;
}

}  // namespace velquor::nn::layers
