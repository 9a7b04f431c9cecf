/*
 * Normalises an N x C batch per column: in training by the batch mean and biased variance, then
 * scales by gamma and shifts by beta and updates the running statistics; in evaluation by the
 * running statistics. forward checks shapes, sizes the buffers and keeps x_centered, x_hat and
 * inv_std, which backward reads to accumulate the gamma, beta and input gradients. column_scratch
 * holds two C-long rows: mean and variance in training, inverse stds in evaluation, and two column
 * sums in backward.
 */
#include "autograd/ops/batch_norm.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

#include "autograd/ops/op_support.h"

namespace velquor::nn::autograd::ops {
namespace {

// Whole N x C blocks start on the buffers' alignment; single rows and per-column rows need not.
using RowMajorArray = Eigen::Array<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using BlockMap = Eigen::Map<RowMajorArray, Eigen::AlignedMax>;
using ConstBlockMap = Eigen::Map<const RowMajorArray, Eigen::AlignedMax>;
using RowMap = Eigen::Map<Eigen::Array<float, 1, Eigen::Dynamic>>;
using ConstRowMap = Eigen::Map<const Eigen::Array<float, 1, Eigen::Dynamic>>;

struct Extent {
  int rows;
  int cols;
  std::int64_t cells() const { return std::int64_t{rows} * cols; }
};

// N and C (the low 32 bits of each dimension) of a 2-D batch whose data holds N x C floats.
std::optional<Extent> extent_of(const Tensor& x) {
  if (x.shape.size() != 2) return std::nullopt;
  // The truncated values are accepted only when both are non-negative and their product equals the
  // data's element count.
  const Extent e{static_cast<std::int32_t>(static_cast<std::uint32_t>(x.shape[0])),
                 static_cast<std::int32_t>(static_cast<std::uint32_t>(x.shape[1]))};
  if (e.rows < 0 || e.cols < 0 || x.data.size() != e.cells()) return std::nullopt;
  return e;
}

Extent checked_extent(const BatchNorm1dOp& op) {
  const std::optional<Extent> e = extent_of(*op.x);
  // An empty optional (not a 2-D batch) fails every check, so one error covers both the input and
  // the parameter sizes.
  const auto holds_columns = [&](const Tensor* t) { return e && t->data.size() == e->cols; };
  if (!holds_columns(op.gamma) || !holds_columns(op.beta) || !holds_columns(op.running_mean) ||
      !holds_columns(op.running_var)) {
    throw std::invalid_argument(
        "BatchNorm1dOp: the input must be 2D [N, C] and gamma, beta, running_mean and running_var "
        "must hold C elements each");
  }
  return *e;
}

void column_sums(const float* a, int rows, int cols, float* sums) {
  RowMap total(sums, cols);
  total.setZero();
  // Accumulates row by row into a single C-long row; zero rows leave every sum at zero.
  for (int n = 0; n < rows; ++n) total += ConstRowMap(a + std::int64_t{n} * cols, cols);
}

// sqrt(1 / a), the reciprocal first. The wide build refines the processor's reciprocal estimate by
// one fused Newton-Raphson step instead of dividing; outside the range where that estimate is a
// normal number (0, subnormals, huge values, infinity, NaN) it takes the exact quotient.
float inverse_std(float a) {
#if defined(__AVX2__) && defined(__FMA__)
  constexpr float kSmallest = std::numeric_limits<float>::min();
  // The bounds keep the estimate 1/a a normal number. e x (2 - a e) is one Newton step on the
  // estimate: for a = 4 and estimate 0.25 it gives 0.25 x 1 = 0.25, and the square root 0.5.
  if (a >= kSmallest && a <= 1.0f / kSmallest) {
    const float estimate = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(a)));
    return std::sqrt(estimate * std::fma(-a, estimate, 2.0f));
  }
#endif
  return std::sqrt(1.0f / a);
}

void inverse_stds(const float* variances, float eps, int cols, float* result) {
  for (int c = 0; c < cols; ++c) result[c] = inverse_std(variances[c] + eps);
}

// An element-wise pass over the rows of an N x C block: pass(first, count) for consecutive runs of
// rows that together cover them once (NOTE [ Element-wise passes ]).
template <class Pass>
void for_each_row_run(Extent e, const Pass& pass) {
  threads::for_each_chunk(e.rows, e.cols, pass);
}

void forward_training(BatchNorm1dOp& op, Extent e) {
  if (e.rows == 0) return;  // an empty batch has no statistics: nothing to normalise or update
  const int cols = e.cols;
  const float count = static_cast<float>(e.rows);
  // Mean takes the first C floats of the 2C scratch and variance the next C.
  float* const mean = op.column_scratch.data();
  float* const variance = mean + cols;
  RowMap mean_row(mean, cols), variance_row(variance, cols);
  const ConstBlockMap input(op.x->data.data(), e.rows, cols);
  BlockMap centered(op.x_centered.data(), e.rows, cols);
  BlockMap normalised(op.x_hat.data(), e.rows, cols);

  column_sums(input.data(), e.rows, cols, mean);
  mean_row /= count;
  for_each_row_run(e, [&](std::int64_t first, std::int64_t rows) {
    centered.middleRows(first, rows) = input.middleRows(first, rows).rowwise() - mean_row;
  });
  // The variance is the sum of squared centred values over N, the biased one: a column of 1 and 3
  // has mean 2, centred -1 and 1, variance 1.
  BatchNorm1dOp::column_square_sums(centered.data(), e.rows, cols, variance);
  variance_row /= count;
  inverse_stds(variance, op.eps, cols, op.inv_std.data());
  const ConstRowMap inverse(op.inv_std.data(), cols);
  const ConstRowMap scale(op.gamma->data.data(), cols), shift(op.beta->data.data(), cols);
  BlockMap output(op.out->data.data(), e.rows, cols);
  for_each_row_run(e, [&](std::int64_t first, std::int64_t rows) {
    normalised.middleRows(first, rows) = centered.middleRows(first, rows).rowwise() * inverse;
    output.middleRows(first, rows) = (normalised.middleRows(first, rows).rowwise() * scale).rowwise() + shift;
  });

  // The normalisation uses the biased variance; the running estimate takes the unbiased one.
  const float keep = 1.0f - op.momentum;
  // The Bessel factor N / (N - 1), e.g. 4/3 for four rows; a single row takes 1 so nothing divides
  // by zero.
  const float unbiased = e.rows > 1 ? count / static_cast<float>(e.rows - 1) : 1.0f;
  RowMap running_mean(op.running_mean->data.data(), cols);
  RowMap running_var(op.running_var->data.data(), cols);
  // With momentum 0.1 the running mean keeps 0.9 of its old value and takes 0.1 of the batch mean.
  running_mean = keep * running_mean + op.momentum * mean_row;
  running_var = keep * running_var + (op.momentum * variance_row) * unbiased;
}

void forward_evaluation(BatchNorm1dOp& op, Extent e) {
  const int cols = e.cols;
  float* const inverse = op.column_scratch.data();
  // Inverse stds are recomputed from the running variance plus eps on every call; x_centered and
  // x_hat are sized by forward but not written in this mode.
  inverse_stds(op.running_var->data.data(), op.eps, cols, inverse);
  const ConstBlockMap input(op.x->data.data(), e.rows, cols);
  const ConstRowMap mean(op.running_mean->data.data(), cols), inverse_row(inverse, cols);
  const ConstRowMap scale(op.gamma->data.data(), cols), shift(op.beta->data.data(), cols);
  BlockMap output(op.out->data.data(), e.rows, cols);
  for_each_row_run(e, [&](std::int64_t first, std::int64_t rows) {
    // `centered` is an unevaluated expression, so the subtraction happens inside the one pass that
    // writes the output.
    const auto centered = input.middleRows(first, rows).rowwise() - mean;
    output.middleRows(first, rows) = ((centered.rowwise() * inverse_row).rowwise() * scale).rowwise() + shift;
  });
}

}  // namespace

void BatchNorm1dOp::column_product_sums(const float* a, const float* b, int rows, int cols, float* sums) {
  RowMap total(sums, cols);
  total.setZero();
  for (int n = 0; n < rows; ++n) {
    const std::int64_t row = std::int64_t{n} * cols;
    // Element-wise product of matching rows; with a == b this gives sums of squares.
    total += ConstRowMap(a + row, cols) * ConstRowMap(b + row, cols);
  }
}

void BatchNorm1dOp::column_square_sums(const float* a, int rows, int cols, float* sums) {
  column_product_sums(a, a, rows, cols, sums);
}

void BatchNorm1dOp::forward() {
  const Extent e = checked_extent(*this);
  out->resize(x->shape);
  size_buffer(x_centered, e.cells());
  size_buffer(x_hat, e.cells());
  size_buffer(inv_std, e.cols);
  size_buffer(column_scratch, 2 * std::int64_t{e.cols});
  // training is dereferenced on every forward, so the mode is whatever the flag holds at that
  // call.
  if (*training) {
    forward_training(*this, e);
  } else {
    forward_evaluation(*this, e);
  }
}

void BatchNorm1dOp::backward() {
  if (!*training) return;  // evaluation mode passes no gradient at all
  const std::optional<Extent> extent = extent_of(*x);
  require_backward(extent.has_value(), "BatchNorm1dOp");
  const Extent e = *extent;
  const int cols = e.cols;
  // The saved buffers must match the input's current extent, as forward sized them.
  require_backward(x_hat.size() == e.cells() && inv_std.size() == cols &&
                       column_scratch.size() == 2 * std::int64_t{cols} && out->grad.size() == e.cells(),
                   "BatchNorm1dOp");
  require_backward(!gamma->requires_grad || gamma->grad.size() == cols, "BatchNorm1dOp");
  require_backward(!beta->requires_grad || beta->grad.size() == cols, "BatchNorm1dOp");
  require_backward(!x->requires_grad || (x->grad.size() == e.cells() && gamma->data.size() == cols),
                   "BatchNorm1dOp");

  const float* const g = out->grad.data();
  const float* const normalised = x_hat.data();
  float* const sums = column_scratch.data();
  if (gamma->requires_grad) {
    // gamma's gradient per column is the sum over rows of g x x_hat; beta's below is the sum of g
    // alone.
    column_product_sums(g, normalised, e.rows, cols, sums);
    RowMap(gamma->grad.data(), cols) += ConstRowMap(sums, cols);
  }
  if (beta->requires_grad) {
    column_sums(g, e.rows, cols, sums);
    RowMap(beta->grad.data(), cols) += ConstRowMap(sums, cols);
  }
  if (!x->requires_grad) return;

  // With d = g x gamma per element: x.grad += ((N d - sum d) - x_hat sum(d x_hat)) x inv_std / N.
  const ConstRowMap scale(gamma->data.data(), cols);
  const ConstRowMap inverse(inv_std.data(), cols);
  RowMap d_sum(sums, cols), d_hat_sum(sums + cols, cols);
  d_sum.setZero();
  d_hat_sum.setZero();
  // A serial pass fills both halves of column_scratch with these column sums before the parallel
  // per-row pass reads them.
  for (int n = 0; n < e.rows; ++n) {
    const std::int64_t row = std::int64_t{n} * cols;
    const ConstRowMap grad_row(g + row, cols), normalised_row(normalised + row, cols);
    d_sum += grad_row * scale;
    d_hat_sum += (grad_row * scale) * normalised_row;
  }
  const float count = static_cast<float>(e.rows);
  const float inverse_count = 1.0f / count;
  for_each_row_run(e, [&](std::int64_t first, std::int64_t rows) {
    for (std::int64_t n = first; n < first + rows; ++n) {
      const std::int64_t row = n * cols;
      const ConstRowMap grad_row(g + row, cols), normalised_row(normalised + row, cols);
      // Example with one column, N = 2, gamma 1, x_hat (-1, 1), g (1, 0): d_sum 1, d_hat_sum -1;
      // row 0 gives (2 - 1) - 1 = 0 and row 1 gives (0 - 1) + 1 = 0, since with two rows x_hat is
      // always plus or minus 1.
      RowMap(x->grad.data() + row, cols) +=
          ((count * (grad_row * scale) - d_sum) - normalised_row * d_hat_sum) * (inverse_count * inverse);
    }
  });
}

}  // namespace velquor::nn::autograd::ops
