#include "autograd/ops/product_threads.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <vector>

#include "autograd/ops/matrix.h"
#include "autograd/ops/op_support.h"
#include "test_support.h"

namespace {

using velquor::nn::autograd::Tensor;
using velquor::nn::autograd::ops::ConstMatrixMap;
using velquor::nn::autograd::ops::MatMulOp;
using velquor::nn::autograd::ops::MatrixMap;
using velquor::nn::autograd::ops::RowMajorMatrix;
using velquor::nn::autograd::ops::SerialProductScope;
using velquor::nn::test::fill_random;
using velquor::nn::test::values_of;

// Sets the thread's OpenMP thread count for a scope.
class OmpThreads {
 public:
  explicit OmpThreads(int threads) : saved_(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~OmpThreads() { omp_set_num_threads(saved_); }

 private:
  int saved_;
};

std::vector<float> values_of(const RowMajorMatrix& m) { return {m.data(), m.data() + m.size()}; }

TEST(SerialProductScope, RestoresTheThreadCount) {
  const OmpThreads threads(4);
  {
    const SerialProductScope small(8, 8, 8);
    EXPECT_EQ(omp_get_max_threads(), 1);
  }
  EXPECT_EQ(omp_get_max_threads(), 4);
  {
    const SerialProductScope large(1024, 1024, 64);
    EXPECT_EQ(omp_get_max_threads(), 4);
  }
  {
    const SerialProductScope deep(4, 4, 4096);  // small, but deeper than the same-order bound
    EXPECT_EQ(omp_get_max_threads(), 4);
  }
}

// The products a dense layer makes, kept on one thread, equal bit for bit what Eigen's threaded
// path gives for them: forward x W and the backward g W^T and x^T g.
TEST(SerialProductScope, SmallProductsKeepEigensThreadedResults) {
  struct Case {
    int batch, in, out;
  };
  for (const Case c : {Case{32, 64, 128}, Case{64, 64, 64}, Case{16, 256, 96}, Case{128, 48, 80}}) {
    SCOPED_TRACE(::testing::Message() << c.batch << "x" << c.in << "x" << c.out);
    Tensor x({c.batch, c.in}, true), w({c.in, c.out}, true), y({1}, true);
    fill_random(x.data, 1);
    fill_random(w.data, 2);
    const ConstMatrixMap xm(x.data.data(), c.batch, c.in), wm(w.data.data(), c.in, c.out);

    const OmpThreads threads(4);
    RowMajorMatrix forward = xm * wm;
    MatMulOp op(&x, &w, &y);
    op.forward();
    EXPECT_EQ(values_of(y.data), values_of(forward));

    fill_random(y.grad, 3);
    const ConstMatrixMap g(y.grad.data(), c.batch, c.out);
    RowMajorMatrix grad_x = RowMajorMatrix::Zero(c.batch, c.in);
    RowMajorMatrix grad_w = RowMajorMatrix::Zero(c.in, c.out);
    grad_x.noalias() += g * wm.transpose();
    grad_w.noalias() += xm.transpose() * g;
    op.backward();
    EXPECT_EQ(values_of(x.grad), values_of(grad_x));
    EXPECT_EQ(values_of(w.grad), values_of(grad_w));
  }
}

}  // namespace
