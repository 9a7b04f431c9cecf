#pragma once
// BatchNorm1dOp: batch normalization over the columns (features) of a 2-D batch [N, C], placed by
// the batch-normalization layer.
//
// The operation reads its layer's training flag through a pointer on every run. In training mode
// the forward normalises each column with the batch's mean and biased variance, updates the running
// statistics (the variance with the unbiased estimate) and keeps the centred and normalised input
// and 1 / sqrt(variance + eps) for the backward; an empty batch has no statistics and leaves the
// running ones alone. In evaluation mode it normalises with the running statistics and changes
// neither them nor the caches, and its backward passes no gradient at all. Either way the output is
// scaled by gamma and shifted by beta per column.
//
// `forward` refuses an input that is not [N, C] with C elements in gamma, beta and both running
// statistics (std::invalid_argument, before anything is written); `backward` refuses, with
// std::runtime_error, tensors re-shaped since the forward. The caches and the per-column scratch
// are the operation's own, live as long as it does and are reallocated only when N or C changes.

#include "autograd/float_buffer.h"
#include "autograd/op.h"
#include "autograd/tensor.h"

namespace velquor::nn::autograd::ops {

struct BatchNorm1dOp final : Op {
  BatchNorm1dOp(Tensor* x_in, Tensor* gamma_in, Tensor* beta_in, Tensor* out_in, Tensor* running_mean_in,
                Tensor* running_var_in, float momentum_in, float eps_in, const bool* training_in)
      : x(x_in), gamma(gamma_in), beta(beta_in), out(out_in), running_mean(running_mean_in),
        running_var(running_var_in), training(training_in), momentum(momentum_in), eps(eps_in) {}
  void forward() override;
  void backward() override;

  // For every column c of a row-major rows x cols block: sums[c] = the sum over rows of a[n][c]^2,
  // or of a[n][c] x b[n][c], accumulated in floats row after row; 0 for no rows.
  static void column_square_sums(const float* a, int rows, int cols, float* sums);
  static void column_product_sums(const float* a, const float* b, int rows, int cols, float* sums);

  // Not owned.
  Tensor* x;
  Tensor* gamma;
  Tensor* beta;
  Tensor* out;
  Tensor* running_mean;
  Tensor* running_var;
  const bool* training;
  float momentum;
  float eps;
  // From the last training-mode forward: the input minus the batch mean (N x C), 1 / sqrt(batch
  // variance + eps) per column, and the normalised input (N x C).
  FloatBuffer x_centered;
  FloatBuffer inv_std;
  FloatBuffer x_hat;
  // Two rows of C floats for the per-column statistics and sums of one run.
  FloatBuffer column_scratch;
};

}  // namespace velquor::nn::autograd::ops
