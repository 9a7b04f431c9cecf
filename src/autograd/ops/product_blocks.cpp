#include "autograd/ops/product_blocks.h"

#include <omp.h>

#include <algorithm>

#include "autograd/threads/team_loop.h"

namespace velquor::nn::autograd::ops {
namespace {

// Eigen computes a row-major product as its transpose, column-major: the output's columns are the
// rows its kernel takes `mr` at a time in vectors, the output's rows the columns it takes `nr` at a
// time. Block edges on multiples of these keep every element on the kernel path it has in the whole
// product (see NOTE [ Product blocks ]).
using KernelTraits = Eigen::internal::gebp_traits<float, float>;
constexpr std::int64_t kColumnTile = KernelTraits::mr;
constexpr std::int64_t kRowTile = KernelTraits::nr;

// Blocks of at most this many rows and columns keep Eigen's packed panels of both operands (an edge
// times its depth panel of about 300) within a core's L2 cache together.
constexpr std::int64_t kMaxBlockEdge = 256;
// A product is cut into about one block per kMinBlockWork multiply-adds, but into no more than
// kMostBlocks: enough for threads that become free at different times to share the work, not so
// many that Eigen's packing of each block's operands costs much.
constexpr double kMinBlockWork = kThreadedMinWork / 2;
constexpr std::int64_t kMostBlocks = 32;

// [0, extent) as `count` consecutive blocks of `step`, the last one taking the rest.
struct Split {
  std::int64_t extent;
  std::int64_t step;
  std::int64_t count;

  std::int64_t begin(std::int64_t i) const { return i * step; }
  std::int64_t size(std::int64_t i) const { return i + 1 == count ? extent - i * step : step; }
};

// `extent` cut into `count` blocks whose step is a multiple of `tile`, or into fewer when it holds
// fewer tiles; one block holds everything when it holds less than two tiles.
Split split(std::int64_t extent, std::int64_t tile, std::int64_t count) {
  count = std::clamp<std::int64_t>(count, 1, std::max<std::int64_t>(1, extent / tile));
  return {extent, count == 1 ? extent : extent / count / tile * tile, count};
}

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

double work_of(std::int64_t rows, std::int64_t cols, std::int64_t depth) {
  return static_cast<double>(rows) * static_cast<double>(cols) * static_cast<double>(depth);
}

// The blocks of one product, numbered row by row; a function of the product's shape alone.
struct BlockGrid {
  Split rows;
  Split cols;

  std::int64_t count() const { return rows.count * cols.count; }
};

BlockGrid grid_for(std::int64_t rows, std::int64_t cols, std::int64_t depth) {
  const double work = work_of(rows, cols, depth);
  if (work < kThreadedMinWork || rows == 1 || cols == 1) return {split(rows, rows, 1), split(cols, cols, 1)};
  const auto wanted = static_cast<std::int64_t>(std::min<double>(kMostBlocks, work / kMinBlockWork));
  std::int64_t row_blocks = ceil_div(rows, kMaxBlockEdge), col_blocks = ceil_div(cols, kMaxBlockEdge);
  // Cut the longer block edge again while more blocks are wanted: square blocks pack the least.
  while (row_blocks * col_blocks < wanted) {
    const bool rows_divide = rows / (row_blocks + 1) >= kRowTile;
    const bool cols_divide = cols / (col_blocks + 1) >= kColumnTile;
    if (rows_divide && (!cols_divide || rows / row_blocks >= cols / col_blocks)) {
      ++row_blocks;
    } else if (cols_divide) {
      ++col_blocks;
    } else {
      break;
    }
  }
  return {split(rows, kRowTile, row_blocks), split(cols, kColumnTile, col_blocks)};
}

std::int64_t depth_of(const MatrixProduct& p) {
  return p.a_operand == Operand::kAsIs ? p.a.cols() : p.a.rows();
}

BlockGrid grid_for(const MatrixProduct& p) { return grid_for(p.out.rows(), p.out.cols(), depth_of(p)); }

// Calls visit(lhs, rhs) with the two operands as Eigen expressions.
template <class Visit>
void with_operands(const MatrixProduct& p, const Visit& visit) {
  if (p.a_operand == Operand::kAsIs) {
    if (p.b_operand == Operand::kAsIs) return visit(p.a, p.b);
    return visit(p.a, p.b.transpose());
  }
  if (p.b_operand == Operand::kAsIs) return visit(p.a.transpose(), p.b);
  return visit(p.a.transpose(), p.b.transpose());
}

// out (=, +=) lhs rhs, for any Eigen expressions of the three.
template <class Out, class Lhs, class Rhs>
void evaluate(Out&& out, const Lhs& lhs, const Rhs& rhs, Update update) {
  if (update == Update::kAssign) {
    out.noalias() = lhs * rhs;
  } else {
    out.noalias() += lhs * rhs;
  }
}

void compute_block(const MatrixProduct& p, const BlockGrid& grid, std::int64_t block) {
  MatrixMap out = p.out;
  with_operands(p, [&](const auto& lhs, const auto& rhs) {
    if (grid.count() == 1) return evaluate(out, lhs, rhs, p.update);  // one Eigen product of the whole
    const std::int64_t i = block / grid.cols.count, j = block % grid.cols.count;
    const std::int64_t row = grid.rows.begin(i), rows = grid.rows.size(i);
    const std::int64_t col = grid.cols.begin(j), cols = grid.cols.size(j);
    evaluate(out.block(row, col, rows, cols), lhs.middleRows(row, rows), rhs.middleCols(col, cols), p.update);
  });
}

// Block `block` of the blocks of all products, numbered product after product.
void compute_block(std::initializer_list<MatrixProduct> products, std::int64_t block) {
  for (const MatrixProduct& p : products) {
    const BlockGrid grid = grid_for(p);
    if (block < grid.count()) return compute_block(p, grid, block);
    block -= grid.count();
  }
}

}  // namespace

void multiply(std::initializer_list<MatrixProduct> products) {
  std::int64_t blocks = 0;
  double work = 0.0;
  for (const MatrixProduct& p : products) {
    blocks += grid_for(p).count();
    work += work_of(p.out.rows(), p.out.cols(), depth_of(p));
  }
  const auto useful_threads =
      static_cast<int>(std::min(static_cast<double>(blocks), work / kThreadedMinWork));
  const auto request = threads::TeamSize::Request::compute_bound(useful_threads, work, omp_get_max_threads());
  threads::run_in_team(blocks, request, [&](std::int64_t block, int) { compute_block(products, block); });
}

}  // namespace velquor::nn::autograd::ops
