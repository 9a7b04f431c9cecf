#pragma once
// Conv2dLayer: a learned two-dimensional convolution over batches of images (Conv2dOp).
//
// Images travel as rows [N, in_channels x in_h x in_w] (window2d.h); the output rows hold
// out_channels planes of out_h x out_w, ready for a pooling layer. `weight` is
// [out_channels, in_channels x kernel_size x kernel_size], row o holding output channel o's filter
// in (input channel, kernel row, kernel column) order; `bias` is [1, out_channels]. Both are drawn
// by `fan_in_uniform_init` at fan-in in_channels x kernel_size x kernel_size; neither carries the
// decay flag. The geometry is fixed at construction; the batch size comes from each input.

#include "autograd/ops/window2d.h"
#include "layers/weight_bias_layer.h"

namespace velquor::nn::layers {

class Conv2dLayer final : public WeightBiasLayer {
 public:
  // Throws std::invalid_argument for a geometry that cannot produce an output (a size or stride
  // below 1, a negative pad, an output height or width below 1, counts beyond 32 bits).
  Conv2dLayer(int in_channels, int out_channels, int in_h, int in_w, int kernel_size, int stride,
              int pad);

  // Throws std::invalid_argument, placing nothing, for a null input or one that is not N samples
  // of in_channels x in_h x in_w floats (`checked_batch` in window2d.h: [N, in_channels x in_h x
  // in_w], or the same layout with more dimensions).
  autograd::Tensor* forward(autograd::Tensor* input) override;

  autograd::ops::Window2d window() const noexcept {
    return {in_channels, in_h, in_w, kernel_size, stride, pad};
  }

  const int in_channels;
  const int out_channels;
  const int in_h;
  const int in_w;
  const int kernel_size;
  const int stride;
  const int pad;
};

}  // namespace velquor::nn::layers
