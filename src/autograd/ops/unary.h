#pragma once
// Operations on one tensor: the reductions SumOp and MeanOp (to a one-element tensor), the
// element-wise functions ExpOp, LogOp, ReLUOp and LeakyReLUOp, and FlattenOp, which copies a
// batch of any rank into a 2-D batch [first dimension, the rest].
//
// Sums use Eigen's vectorised reduction, so their last bits depend on the vector width; exp and
// log run the kernels of exp_log.h, whose last bits depend on it too.

#include "autograd/op.h"
#include "autograd/tensor.h"

namespace velquor::nn::autograd::ops {

// Members shared by the one-input operations; the pointers are not owned.
struct UnaryOp : Op {
  UnaryOp(Tensor* x_in, Tensor* out_in) : x(x_in), out(out_in) {}
  Tensor* x;
  Tensor* out;
};

struct SumOp final : UnaryOp {
  using UnaryOp::UnaryOp;
  void forward() override;
  void backward() override;
};

// The mean of no elements is NaN (0 / 0), computed without reading any element.
struct MeanOp final : UnaryOp {
  using UnaryOp::UnaryOp;
  void forward() override;
  void backward() override;
};

// Backward uses the stored output, not a recomputed exponential.
struct ExpOp final : UnaryOp {
  using UnaryOp::UnaryOp;
  void forward() override;
  void backward() override;
};

struct LogOp final : UnaryOp {
  using UnaryOp::UnaryOp;
  void forward() override;
  void backward() override;
};

// Negative inputs become +0.0; -0.0 and NaN pass through. Gradient only where x > 0.
struct ReLUOp final : UnaryOp {
  using UnaryOp::UnaryOp;
  void forward() override;
  void backward() override;
};

// x where x > 0, else alpha * x; the gradient likewise.
struct LeakyReLUOp final : UnaryOp {
  LeakyReLUOp(Tensor* x_in, Tensor* out_in, float alpha_in) : UnaryOp(x_in, out_in), alpha(alpha_in) {}
  void forward() override;
  void backward() override;
  float alpha;
};

// [s0, s1, ...] becomes [s0, s1 * ...], the values copied unchanged; a 1-D [n] becomes [n, 1].
// A 0-D input leaves the output untouched. A first dimension of 0 gives [0, product of the rest].
struct FlattenOp final : UnaryOp {
  using UnaryOp::UnaryOp;
  void forward() override;
  void backward() override;
};

// The second dimension FlattenOp gives a non-empty shape: its element count divided by the first
// dimension, or, when that is 0, the product of the others.
std::int64_t flattened_columns(const Shape& shape) noexcept;

}  // namespace velquor::nn::autograd::ops
