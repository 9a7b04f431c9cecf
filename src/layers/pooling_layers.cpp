/*
 * The two pooling layers share their base's geometry, its construction check and its forward. Each
 * derived class supplies only its name and its operation type to the shared `pool` template. The
 * constructor checks the window once. Every forward checks the input's batch against it, sizes the
 * output as [batch, out_sample()] and passes the six geometry values to the operation by copy.
 */
#include "layers/pooling_layers.h"

#include "autograd/ops/pooling.h"
#include "layers/layer_support.h"

namespace velquor::nn::layers {

Pool2dLayer::Pool2dLayer(int channels_in, int in_h_in, int in_w_in, int kernel_size_in,
                         int stride_in, int pad_in, const char* layer_name)
    : channels(channels_in),
      in_h(in_h_in),
      in_w(in_w_in),
      kernel_size(kernel_size_in),
      stride(stride_in),
      pad(pad_in) {
  // Runs after the members are set, because window() reads them; the message carries the name the
  // derived layer passed in.
  autograd::ops::check_window(window(), layer_name);
}

// Defined in this file and instantiated by the two forwards below, so the header needs no
// definition of the template.
template <class PoolOp>
Tensor* Pool2dLayer::pool(Tensor* input, const char* layer_name) {
  Tensor& x = require_input(input, layer_name);
  const autograd::ops::Window2d w = window();
  // The batch size comes from each input, so one layer accepts any number of samples of its fixed
  // image size.
  const int batch = autograd::ops::checked_batch(x, w, layer_name);
  // out_sample() is the column count of each output row: channels planes of out_h x out_w.
  return apply_one_input_op<PoolOp>(x, Dims{batch, w.out_sample()}, channels, in_h, in_w,
                                    kernel_size, stride, pad);
}

MaxPool2dLayer::MaxPool2dLayer(int channels_in, int in_h_in, int in_w_in, int kernel_size_in,
                               int stride_in, int pad_in)
    : Pool2dLayer(channels_in, in_h_in, in_w_in, kernel_size_in, stride_in, pad_in,
                  "MaxPool2dLayer") {}

Tensor* MaxPool2dLayer::forward(Tensor* input) {
  return pool<autograd::ops::MaxPool2dOp>(input, "MaxPool2dLayer");
}

AvgPool2dLayer::AvgPool2dLayer(int channels_in, int in_h_in, int in_w_in, int kernel_size_in,
                               int stride_in, int pad_in)
    : Pool2dLayer(channels_in, in_h_in, in_w_in, kernel_size_in, stride_in, pad_in,
                  "AvgPool2dLayer") {}

Tensor* AvgPool2dLayer::forward(Tensor* input) {
  return pool<autograd::ops::AvgPool2dOp>(input, "AvgPool2dLayer");
}

}  // namespace velquor::nn::layers
