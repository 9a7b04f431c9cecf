#pragma once
// MaxPool2dLayer and AvgPool2dLayer: parameter-free pooling over batches of images
// (MaxPool2dOp, AvgPool2dOp).
//
// Images travel as rows [N, channels x in_h x in_w] (window2d.h); the output rows hold channels
// planes of out_h x out_w. The geometry is fixed at construction and copied into each operation;
// the batch size comes from each input.

#include "autograd/ops/window2d.h"
#include "core/layer.h"

namespace velquor::nn::layers {

// The geometry and the checks the two pooling layers share.
class Pool2dLayer : public core::Layer {
 public:
  autograd::ops::Window2d window() const noexcept {
    return {channels, in_h, in_w, kernel_size, stride, pad};
  }

  const int channels;
  const int in_h;
  const int in_w;
  const int kernel_size;
  const int stride;
  const int pad;

 protected:
  // Throws std::invalid_argument "<layer_name>: ..." for a geometry that cannot produce an output
  // (a size or stride below 1, a negative pad, an output height or width below 1, counts beyond
  // 32 bits).
  Pool2dLayer(int channels, int in_h, int in_w, int kernel_size, int stride, int pad,
              const char* layer_name);

  // The forward of both: refuses, placing nothing, a null input or one that is not N samples of
  // channels x in_h x in_w floats (`checked_batch` in window2d.h); then places PoolOp.
  template <class PoolOp>
  autograd::Tensor* pool(autograd::Tensor* input, const char* layer_name);
};

class MaxPool2dLayer final : public Pool2dLayer {
 public:
  MaxPool2dLayer(int channels, int in_h, int in_w, int kernel_size, int stride, int pad);
  autograd::Tensor* forward(autograd::Tensor* input) override;
};

class AvgPool2dLayer final : public Pool2dLayer {
 public:
  AvgPool2dLayer(int channels, int in_h, int in_w, int kernel_size, int stride, int pad);
  autograd::Tensor* forward(autograd::Tensor* input) override;
};

}  // namespace velquor::nn::layers
