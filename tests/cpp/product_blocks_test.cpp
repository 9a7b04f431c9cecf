#include "autograd/ops/product_blocks.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "autograd/ops/matrix.h"
#include "autograd/ops/op_support.h"
#include "test_support.h"

namespace {

using velquor::nn::autograd::Tensor;
using velquor::nn::autograd::ops::ConstMatrixMap;
using velquor::nn::autograd::ops::MatMulOp;
using velquor::nn::autograd::ops::RowMajorMatrix;
using velquor::nn::test::fill_random;
using velquor::nn::test::start_with_whole_teams;
using velquor::nn::test::ThreadCount;
using velquor::nn::test::values_of;

std::vector<float> values_of(const RowMajorMatrix& m) { return {m.data(), m.data() + m.size()}; }

struct Shape3 {
  int rows, inner, cols;
};

// A product as the dense layer makes it, x [rows, inner] times w [inner, cols], with gradients that
// already hold values, so that the backward adds onto them.
struct DenseProduct {
  explicit DenseProduct(Shape3 s) : x({s.rows, s.inner}, true), w({s.inner, s.cols}, true), y({1}, true) {
    fill_random(x.data, 1);
    fill_random(w.data, 2);
    fill_random(x.grad, 3);
    fill_random(w.grad, 4);
  }
  Tensor x, w, y;
};

struct Results {
  std::vector<float> y, x_grad, w_grad;
};

Results run_dense_product(Shape3 s, int threads) {
  const ThreadCount scope(threads);
  DenseProduct p(s);
  MatMulOp op(&p.x, &p.w, &p.y);
  op.forward();
  fill_random(p.y.grad, 5);
  op.backward();
  return {values_of(p.y.data), values_of(p.x.grad), values_of(p.w.grad)};
}

// The same three products, each as one single-threaded Eigen product of the whole.
Results whole_products(Shape3 s) {
  DenseProduct p(s);
  const ConstMatrixMap x(p.x.data.data(), s.rows, s.inner), w(p.w.data.data(), s.inner, s.cols);
  RowMajorMatrix y(s.rows, s.cols);
  y.noalias() = x * w;
  Tensor seeded({s.rows, s.cols}, true);
  fill_random(seeded.grad, 5);
  const ConstMatrixMap gm(seeded.grad.data(), s.rows, s.cols);
  RowMajorMatrix x_grad = ConstMatrixMap(p.x.grad.data(), s.rows, s.inner);
  RowMajorMatrix w_grad = ConstMatrixMap(p.w.grad.data(), s.inner, s.cols);
  x_grad.noalias() += gm * w.transpose();
  w_grad.noalias() += x.transpose() * gm;
  return {values_of(y), values_of(x_grad), values_of(w_grad)};
}

// Forward x w and the backward's g w^T and x^T g at depths of 784 and 1024 (and others), with edges
// that fall on no vector or tile boundary: bit for bit the same for every thread count, and the same
// as one single-threaded product of the whole. The small shapes stay on the calling thread.
TEST(MatrixProducts, EqualOneWholeProductForEveryThreadCount) {
  start_with_whole_teams();
  for (const Shape3 s : {Shape3{1024, 784, 256}, Shape3{64, 784, 256}, Shape3{256, 1024, 10},
                         Shape3{1024, 1024, 1024}, Shape3{1023, 777, 255}, Shape3{130, 289, 1001},
                         Shape3{1024, 256, 10}, Shape3{2, 4096, 300}, Shape3{32, 64, 128}, Shape3{7, 3, 5}}) {
    SCOPED_TRACE(::testing::Message() << s.rows << "x" << s.inner << "x" << s.cols);
    const Results whole = whole_products(s);
    for (const int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      const Results r = run_dense_product(s, threads);
      EXPECT_EQ(r.y, whole.y);
      EXPECT_EQ(r.x_grad, whole.x_grad);
      EXPECT_EQ(r.w_grad, whole.w_grad);
    }
  }
}

// Inside a parallel region a product runs on its calling thread, with the same result.
TEST(MatrixProducts, RunOnTheCallingThreadInsideAParallelRegion) {
  const Shape3 s{512, 300, 200};
  const Results whole = whole_products(s);
  std::vector<Results> results(2);
  const ThreadCount scope(4);
#pragma omp parallel num_threads(2)
  results[static_cast<std::size_t>(omp_get_thread_num())] = run_dense_product(s, 4);
  for (const Results& r : results) {
    EXPECT_EQ(r.y, whole.y);
    EXPECT_EQ(r.x_grad, whole.x_grad);
    EXPECT_EQ(r.w_grad, whole.w_grad);
  }
}

// x @ x: both backward products add into the same gradient, one after the other.
TEST(MatrixProducts, ASquareTimesItselfAddsBothGradientsInTurn) {
  constexpr int n = 384;
  Tensor x({n, n}, true), y({1}, true);
  fill_random(x.data, 1);
  const ThreadCount scope(8);
  MatMulOp op(&x, &x, &y);
  op.forward();
  fill_random(y.grad, 2);
  op.backward();

  const ConstMatrixMap xm(x.data.data(), n, n), g(y.grad.data(), n, n);
  RowMajorMatrix grad = RowMajorMatrix::Zero(n, n);
  grad.noalias() += g * xm.transpose();
  grad.noalias() += xm.transpose() * g;
  EXPECT_EQ(values_of(x.grad), values_of(grad));
}

}  // namespace
