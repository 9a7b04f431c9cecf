/*
 * Implements the forward and backward kernels of MatMulOp, TransposeOp and AddBiasOp on row-major
 * Eigen maps over the tensors' own float buffers. Each forward checks its operands, sizes the
 * output and returns before any Eigen work when the output has no elements. Products go through
 * multiply, which may split them into blocks run by a thread team. Each backward re-checks the
 * shapes it relies on through require_backward, then adds into the gradients of the inputs that
 * require one, so gradients accumulate over calls instead of being overwritten.
 */
#include "autograd/ops/matrix.h"

#include <stdexcept>

#include "autograd/ops/op_support.h"
#include "autograd/ops/product_blocks.h"
#include "autograd/threads/chunk_loop.h"

namespace velquor::nn::autograd::ops {
namespace {

bool is_matrix(const Tensor& t) { return t.shape.size() == 2; }

ConstMatrixMap const_matrix_of(const FloatBuffer& buffer, std::int64_t rows, std::int64_t cols) {
  return ConstMatrixMap(buffer.data(), rows, cols);
}
MatrixMap matrix_of(FloatBuffer& buffer, std::int64_t rows, std::int64_t cols) {
  return MatrixMap(buffer.data(), rows, cols);
}

void check_add_bias_operands(const Tensor& x, const Tensor& bias) {
  // Short-circuiting keeps shape[1] unread for a non-2-D input; a bias longer than the column
  // count passes, and only its first cols elements are read.
  if (!is_matrix(x) || bias.data.size() < x.shape[1]) {
    throw std::invalid_argument("AddBiasOp requires a 2D input and one bias element per column");
  }
}

}  // namespace

void check_matmul_operands(const Tensor& a, const Tensor& b) {
  if (!is_matrix(a) || !is_matrix(b)) throw std::invalid_argument("MatMul requires 2D tensors");
  if (a.shape[1] != b.shape[0]) {
    throw std::invalid_argument("MatMul inner dimensions do not agree");
  }
}

void MatMulOp::forward() {
  check_matmul_operands(*a, *b);
  const std::int64_t rows = a->shape[0], inner = a->shape[1], cols = b->shape[1];
  resize_output(*out, {rows, cols});
  // See NOTE [ Element-less matrices ].
  if (out->data.empty()) return;
  // The output has elements but each is a sum over nothing: a [3, 0] times a [0, 4] gives a [3, 4]
  // of zeros without calling Eigen.
  if (inner == 0) {
    out->data.fill(0.0f);
    return;
  }
  // kAssign overwrites the output, so values left from an earlier run never reach the result.
  multiply({{const_matrix_of(a->data, rows, inner), Operand::kAsIs, const_matrix_of(b->data, inner, cols),
             Operand::kAsIs, matrix_of(out->data, rows, cols), Update::kAssign}});
}

void MatMulOp::backward() {
  // The forward's checks cannot be relied on here, because shapes may change in between; this also
  // requires out->grad to hold exactly rows x cols elements.
  const bool shapes_hold = is_matrix(*a) && is_matrix(*b) && is_matrix(*out) &&
                           a->shape[1] == b->shape[0] && out->shape[0] == a->shape[0] &&
                           out->shape[1] == b->shape[1] &&
                           out->grad.size() == out->shape[0] * out->shape[1];
  require_backward(shapes_hold, "MatMulOp");
  // An input's gradient size is checked only when that gradient will be written.
  require_backward(!a->requires_grad || a->grad.size() == a->data.size(), "MatMulOp");
  require_backward(!b->requires_grad || b->grad.size() == b->data.size(), "MatMulOp");
  const std::int64_t rows = a->shape[0], inner = a->shape[1], cols = b->shape[1];
  if (a->data.empty() || b->data.empty() || out->grad.empty()) return;  // every product is empty or zero
  const ConstMatrixMap g = const_matrix_of(out->grad, rows, cols);
  const auto to_a = [&] {  // a.grad += g b^T
    return MatrixProduct{g, Operand::kAsIs, const_matrix_of(b->data, inner, cols), Operand::kTransposed,
                         matrix_of(a->grad, rows, inner), Update::kAdd};
  };
  const auto to_b = [&] {  // b.grad += a^T g
    return MatrixProduct{const_matrix_of(a->data, rows, inner), Operand::kTransposed, g, Operand::kAsIs,
                         matrix_of(b->grad, inner, cols), Update::kAdd};
  };
  // One team for both, unless they add into the same gradient (x @ x).
  if (a->requires_grad && b->requires_grad && a != b) {
    multiply({to_a(), to_b()});
    return;
  }
  // When a and b are the same tensor, both lines run, so the two products add into its one
  // gradient in separate calls, one after the other.
  if (a->requires_grad) multiply({to_a()});
  if (b->requires_grad) multiply({to_b()});
}

void TransposeOp::forward() {
  if (!is_matrix(*x)) throw std::runtime_error("TransposeOp currently only supports 2D tensors.");
  const std::int64_t rows = x->shape[0], cols = x->shape[1];
  resize_output(*out, {cols, rows});
  if (out->data.empty()) return;  // See NOTE [ Element-less matrices ].
  // A [2, 3] input becomes a [3, 2] output whose element (j, i) is the input's (i, j).
  matrix_of(out->data, cols, rows) = const_matrix_of(x->data, rows, cols).transpose();
}

void TransposeOp::backward() {
  const bool shapes_hold = is_matrix(*x) && has_shape(*out, {x->shape[1], x->shape[0]}) &&
                           out->grad.size() == x->data.size();
  require_backward(shapes_hold, "TransposeOp");
  if (!x->requires_grad) return;
  require_backward(x->grad.size() == x->data.size(), "TransposeOp");
  if (x->grad.empty()) return;
  const std::int64_t rows = x->shape[0], cols = x->shape[1];
  // The output gradient has shape [cols, rows], and transposing it back adds each element to the
  // input position it was copied from.
  matrix_of(x->grad, rows, cols) += const_matrix_of(out->grad, cols, rows).transpose();
}

void AddBiasOp::forward() {
  check_add_bias_operands(*x, *bias);
  const std::int64_t rows = x->shape[0], cols = x->shape[1];
  out->resize(x->shape);
  if (out->data.empty()) return;
  // Only the first cols bias elements are mapped, matching the check that allows a longer bias.
  const ConstArrayMap bias_row(bias->data.data(), cols);
  const ConstMatrixMap in = const_matrix_of(x->data, rows, cols);
  MatrixMap result = matrix_of(out->data, rows, cols);
  // Each chunk writes only its own range of rows of the result, so chunks never share an output
  // element.
  threads::for_each_chunk(rows, cols, [&](std::int64_t first, std::int64_t count) {
    result.middleRows(first, count).array() =
        in.middleRows(first, count).array().rowwise() + bias_row.transpose();
  });
}

void AddBiasOp::backward() {
  const bool shapes_hold = is_matrix(*x) && out->shape == x->shape &&
                           out->grad.size() == x->data.size() &&
                           bias->data.size() >= x->shape[1];
  require_backward(shapes_hold, "AddBiasOp");
  const std::int64_t rows = out->shape[0], cols = out->shape[1];
  if (out->grad.empty()) return;
  if (x->requires_grad) {
    require_backward(x->grad.size() == x->data.size(), "AddBiasOp");
    // The input's gradient is the output's gradient, element by element.
    add_into(array_of(x->grad), const_array_of(out->grad));
  }
  if (bias->requires_grad) {
    require_backward(bias->grad.size() == bias->data.size(), "AddBiasOp");
    using RowArrayMap = Eigen::Map<Eigen::Array<float, 1, Eigen::Dynamic>>;
    // Each bias element was added to every row, so its gradient is its column's sum of out->grad:
    // rows [1, 2] and [3, 4] add [4, 6].
    RowArrayMap(bias->grad.data(), cols) += const_matrix_of(out->grad, rows, cols).colwise().sum().array();
  }
}

}  // namespace velquor::nn::autograd::ops
