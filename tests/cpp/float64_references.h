#pragma once
// The operations behind the image and batch-normalization layers written out cell by cell in
// float64, straight from their definitions: the references of the operation and layer tests.

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "autograd/ops/window2d.h"

namespace velquor::nn::test {

using Values = std::vector<double>;  // as in test_support.h
using autograd::ops::Window2d;

// The convolution written out cell by cell in float64, straight from its definition.
inline Values conv_reference(const Values& x, const Values& weight, const Values& bias,
                             const Window2d& w, int out_channels, int batch) {
  const int k = w.kernel_size;
  Values out;
  for (int n = 0; n < batch; ++n) {
    for (int o = 0; o < out_channels; ++o) {
      for (int oh = 0; oh < w.out_h(); ++oh) {
        for (int ow = 0; ow < w.out_w(); ++ow) {
          double sum = bias[o];
          for (int c = 0; c < w.channels; ++c) {
            for (int kh = 0; kh < k; ++kh) {
              for (int kw = 0; kw < k; ++kw) {
                const int ih = oh * w.stride + kh - w.pad, iw = ow * w.stride + kw - w.pad;
                if (ih < 0 || ih >= w.in_h || iw < 0 || iw >= w.in_w) continue;
                sum += weight[((o * w.channels + c) * k + kh) * k + kw] *
                       x[((n * w.channels + c) * w.in_h + ih) * w.in_w + iw];
              }
            }
          }
          out.push_back(sum);
        }
      }
    }
  }
  return out;
}

enum class Pool { kAverage, kMaximum };

// Pooling written out cell by cell in float64, straight from the window definition.
inline Values pool_reference(const Values& x, const Window2d& w, int batch, Pool pool) {
  const int out_h = w.out_h(), out_w = w.out_w();
  Values out;
  for (int plane = 0; plane < batch * w.channels; ++plane) {
    for (int oh = 0; oh < out_h; ++oh) {
      for (int ow = 0; ow < out_w; ++ow) {
        double sum = 0.0, best = -std::numeric_limits<double>::infinity();
        for (int kh = 0; kh < w.kernel_size; ++kh) {
          for (int kw = 0; kw < w.kernel_size; ++kw) {
            const int ih = oh * w.stride + kh - w.pad, iw = ow * w.stride + kw - w.pad;
            if (ih < 0 || ih >= w.in_h || iw < 0 || iw >= w.in_w) continue;
            const double v = x[(plane * w.in_h + ih) * w.in_w + iw];
            sum += v;
            best = std::max(best, v);
          }
        }
        out.push_back(pool == Pool::kAverage ? sum / (w.kernel_size * w.kernel_size) : best);
      }
    }
  }
  return out;
}

// Normalisation per column in float64, with the batch's statistics or with given ones.
inline Values batch_norm_reference(const Values& x, const Values& gamma, const Values& beta,
                                   int rows, int cols, double eps, const Values* mean_in = nullptr,
                                   const Values* var_in = nullptr) {
  Values out(x.size());
  for (int c = 0; c < cols; ++c) {
    double mean = 0.0, var = 0.0;
    for (int n = 0; n < rows; ++n) mean += x[n * cols + c] / rows;
    for (int n = 0; n < rows; ++n)
      var += (x[n * cols + c] - mean) * (x[n * cols + c] - mean) / rows;
    if (mean_in != nullptr) {
      mean = (*mean_in)[c];
      var = (*var_in)[c];
    }
    for (int n = 0; n < rows; ++n) {
      out[n * cols + c] = (x[n * cols + c] - mean) / std::sqrt(var + eps) * gamma[c] + beta[c];
    }
  }
  return out;
}

}  // namespace velquor::nn::test
