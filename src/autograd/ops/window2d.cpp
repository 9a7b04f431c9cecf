/*
 * Validates a Window2d geometry and the batch layout of an input. window_fault and
 * conv_window_fault return a fixed message or nullptr. Every size is formed in 64 bits, so an
 * oversized geometry is reported instead of overflowing. check_window and check_conv_window turn a
 * message into std::invalid_argument tagged with the owner. batch_of checks that an input's later
 * dimensions multiply to one sample; checked_batch throws a message spelling out the expected
 * layout when they do not.
 */
#include "autograd/ops/window2d.h"

#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace velquor::nn::autograd::ops {
namespace {

constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();

// The output extent along one axis as the operations compute it (truncating division, so a window
// may overhang the far edge by less than a stride), in 64 bits so that no sum overflows.
std::int64_t output_extent(std::int64_t in, std::int64_t kernel, std::int64_t stride, std::int64_t pad) {
  // Example: in = 5, kernel = 3, stride = 2, pad = 0 gives (5 - 3) / 2 + 1 = 2 positions.
  return (in + 2 * pad - kernel) / stride + 1;
}

void throw_fault(const char* fault, const char* owner) {
  // A nullptr fault means the geometry passed, so nothing is thrown.
  if (fault != nullptr) throw std::invalid_argument(std::string(owner) + ": " + fault);
}

}  // namespace

const char* window_fault(const Window2d& w) {
  if (w.channels < 1 || w.in_h < 1 || w.in_w < 1) return "channels, in_h and in_w must be at least 1";
  if (w.kernel_size < 1) return "kernel_size must be at least 1";
  if (w.stride < 1) return "stride must be at least 1";
  if (w.pad < 0) return "pad must not be negative";
  // The size checks above must run first, since output_extent divides by the stride.
  const std::int64_t out_h = output_extent(w.in_h, w.kernel_size, w.stride, w.pad);
  const std::int64_t out_w = output_extent(w.in_w, w.kernel_size, w.stride, w.pad);
  if (out_h < 1 || out_w < 1) {
    return "the window does not fit the padded input (output height or width below 1)";
  }
  const std::int64_t padded_h = std::int64_t{w.in_h} + 2 * std::int64_t{w.pad};
  const std::int64_t padded_w = std::int64_t{w.in_w} + 2 * std::int64_t{w.pad};
  const std::int64_t in_sample = std::int64_t{w.channels} * w.in_h * w.in_w;
  const std::int64_t out_sample = std::int64_t{w.channels} * out_h * out_w;
  // Padded extents are bounded too, because out_h() and out_w() form in + 2 x pad in int.
  if (padded_h > kIntMax || padded_w > kIntMax || in_sample > kIntMax || out_sample > kIntMax) {
    return "the geometry is too large (more than 2147483647 elements per sample)";
  }
  return nullptr;
}

const char* conv_window_fault(const Window2d& w, int out_channels) {
  if (const char* fault = window_fault(w)) return fault;
  if (out_channels < 1) return "out_channels must be at least 1";
  // K, e.g. a 3 x 3 kernel over 16 input channels gives 3 x 16 x 3 = 144.
  const std::int64_t rows = std::int64_t{w.kernel_size} * w.channels * w.kernel_size;
  const std::int64_t out_plane = w.out_plane();  // fits: channels x out_plane does
  // The products are taken in 64 bits. Each factor is at most kIntMax, so no product overflows
  // int64, and out_channels is promoted through the 64-bit operand.
  if (rows > kIntMax || rows * out_plane > kIntMax || out_channels * rows > kIntMax ||
      out_channels * out_plane > kIntMax) {
    return "the geometry is too large (more than 2147483647 elements per sample or weight)";
  }
  return nullptr;
}

void check_window(const Window2d& window, const char* owner) { throw_fault(window_fault(window), owner); }

void check_conv_window(const Window2d& window, int out_channels, const char* owner) {
  throw_fault(conv_window_fault(window, out_channels), owner);
}

int batch_of(const Tensor& x, int sample_size) noexcept {
  // The first dimension must be a count that fits the int it is returned as.
  if (x.shape.empty() || x.shape[0] < 0 || x.shape[0] > kIntMax) return -1;
  // The product of the later dimensions, stopped as soon as it would pass sample_size.
  std::int64_t width = 1;
  for (auto dimension = x.shape.begin() + 1; dimension != x.shape.end(); ++dimension) {
    // Comparing with sample_size / width, rather than multiplying first, keeps width at or below
    // sample_size so it cannot overflow; zero and negative dimensions fail here too. Example: [N,
    // 3, 28, 28] with sample_size 2352 takes width through 3, 84, 2352.
    if (*dimension < 1 || *dimension > sample_size / width) return -1;
    width *= *dimension;
  }
  // A 1-D input leaves width at 1, so it matches only a sample_size of 1.
  return width == sample_size ? static_cast<int>(x.shape[0]) : -1;
}

int checked_batch(const Tensor& x, const Window2d& window, const char* owner) {
  const int batch = batch_of(x, window.in_sample());
  if (batch < 0) {
    std::ostringstream message;
    message << owner << " expects N samples of channels x in_h x in_w = " << window.channels
            << " x " << window.in_h << " x " << window.in_w << " = " << window.in_sample()
            << " values (an input of shape [N, " << window.in_sample() << "]), got shape "
            << shape_text(x.shape);
    throw std::invalid_argument(message.str());
  }
  return batch;
}

}  // namespace velquor::nn::autograd::ops
