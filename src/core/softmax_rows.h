#pragma once
// The row statistics behind the softmax cross-entropy: for a block of up to eight rows of
// logits, each row's maximum and the sum over its columns of exp(logit - maximum).
//
// The rows of a block are processed side by side, one row per vector lane, column after column,
// with a vectorised exponential; an exponential that would be subnormal counts as 0. A block of
// fewer than eight rows leaves the other lanes unused; the AVX2 build reads the columns with
// masked gathers, so no lane reads outside the rows given.

#include <Eigen/Core>

#include <cstdint>

namespace velquor::nn::core {

inline constexpr int kRowBlock = 8;
using RowLanes = Eigen::Array<float, kRowBlock, 1>;

struct RowBlockStats {
  RowLanes max;      // lane r: the maximum of row r
  RowLanes exp_sum;  // lane r: the sum of exp(x - max) over row r
};

// `rows` (1 to kRowBlock) consecutive rows of `columns` (at least 1) floats from `logits` on;
// rows * columns must fit in 32 bits. Lanes at and beyond `rows` hold unspecified values.
RowBlockStats softmax_row_stats(const float* logits, std::int64_t columns, int rows);

// The same, also writing every exp(x - max) that the sums add up into `exponentials`, laid out
// like the block's logits (rows * columns floats).
RowBlockStats softmax_row_exponentials(const float* logits, std::int64_t columns, int rows,
                                       float* exponentials);

}  // namespace velquor::nn::core
