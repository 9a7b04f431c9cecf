#pragma once
// Window2d: the geometry of a square window sliding over images, shared by the pooling and
// convolution operations and by the layers that place them.
//
// Images travel as 2-D batches, one row per sample holding its channel planes one after the other,
// each plane row-major. The geometry is fixed when an operation is made; only the batch size N is
// read from the input (the low 32 bits of its first dimension) on every run.
//
// `check_window` and `check_conv_window` are the one validation of a geometry: the layers call them
// when they are made and the operations on every forward, so no kernel divides by a zero stride or
// slides a window that cannot produce an output. Once checked, every count of one sample that a
// kernel forms fits in a 32-bit int. `checked_batch` guards the other side: the kernels read
// sample n at n x channels x in_h x in_w, so an input whose samples are shorter or longer than
// that is refused rather than read across its rows.

#include "autograd/tensor.h"

namespace velquor::nn::autograd::ops {

struct Window2d {
  int channels;
  int in_h;
  int in_w;
  int kernel_size;
  int stride;
  int pad;

  // (in + 2 x pad - kernel_size) / stride + 1, truncating; meaningful once the window is checked.
  int out_h() const noexcept { return (in_h + 2 * pad - kernel_size) / stride + 1; }
  int out_w() const noexcept { return (in_w + 2 * pad - kernel_size) / stride + 1; }
  int in_plane() const noexcept { return in_h * in_w; }
  int out_plane() const noexcept { return out_h() * out_w(); }
  // The floats of one sample, in and out.
  int in_sample() const noexcept { return channels * in_plane(); }
  int out_sample() const noexcept { return channels * out_plane(); }
};

// What makes `window` unusable, or nullptr: every size at least 1 (pad at least 0), an output of at
// least one row and column, and every per-sample count within 32 bits.
const char* window_fault(const Window2d& window);
// The same for a convolution, whose `window.channels` are its input channels; it also needs an
// output channel and its weight rows (K = in_channels x kernel_size x kernel_size), column matrix
// (K x out_plane) and output sample within 32 bits.
const char* conv_window_fault(const Window2d& window, int out_channels);

// Throw std::invalid_argument("<owner>: <fault>") for a fault of the functions above.
void check_window(const Window2d& window, const char* owner);
void check_conv_window(const Window2d& window, int out_channels, const char* owner);

// The weight rows' length K of a convolution.
inline int conv_kernel_rows(const Window2d& window) noexcept {
  return window.kernel_size * window.channels * window.kernel_size;
}

// The batch size N of an image input whose samples hold exactly `sample_size` (at least 1) floats:
// its first dimension N, when its later dimensions multiply to `sample_size`, so that it is a
// [N, sample_size] batch or one of the same layout with more dimensions ([N, channels, in_h,
// in_w], say; a 1-D input holds samples of one float). -1 for any other input, and for one
// without a first dimension.
int batch_of(const Tensor& x, int sample_size) noexcept;

// N of an input that `batch_of` accepts for `window`'s samples. Throws std::invalid_argument
// "<owner> expects N samples of channels x in_h x in_w = C x H x W = S values (an input of shape
// [N, S]), got shape [...]" otherwise.
int checked_batch(const Tensor& x, const Window2d& window, const char* owner);

}  // namespace velquor::nn::autograd::ops
