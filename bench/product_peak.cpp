// How close the engine's matrix products come to this machine's AVX2 peak.
//
//   peak     fused multiply-adds on 8-float vectors with no memory traffic: 12 independent chains
//            per thread, enough to keep both FMA ports busy; on one thread and on every thread the
//            OpenMP runtime offers.
//   product  the 1024 x 1024 x 1024 product of the engine (ops::multiply) forward (x w) and its two
//            backward products (g w^T, x^T g) in one call, on the same thread counts.
//
// The fraction is product GFLOP/s over peak GFLOP/s at the same thread count, both measured in this
// run. NumPy's BLAS may use 16-float vectors (AVX-512) on the same processor, which the AVX2 build
// cannot, so its ratios against NumPy can stay above 1 even at a high fraction of this peak. Each
// figure is the best of several repeats. Run: build/bench/product_peak

#include <immintrin.h>
#include <omp.h>

#include <cstdio>
#include <limits>

#include "autograd/ops/op_support.h"
#include "autograd/ops/product_blocks.h"
#include "autograd/threads/team_size.h"
#include "best_seconds.h"

namespace {

using namespace velquor::nn::autograd::ops;
using velquor::nn::autograd::threads::shared_team_size;
using velquor::nn::bench::best_seconds;

constexpr int kRepeats = 7;
constexpr int kChains = 12;
constexpr long kPeakSteps = 20'000'000;
constexpr std::int64_t kEdge = 1024;

// kPeakSteps steps of kChains dependent chains of fused multiply-adds; returns a lane so that the
// work cannot be left out.
float fma_chains() {
  __m256 chains[kChains];
  for (int c = 0; c < kChains; ++c) chains[c] = _mm256_set1_ps(0.001f * static_cast<float>(c));
  const __m256 scale = _mm256_set1_ps(0.999999f), shift = _mm256_set1_ps(1e-7f);
  for (long step = 0; step < kPeakSteps; ++step) {
#pragma GCC unroll 12
    for (int c = 0; c < kChains; ++c) chains[c] = _mm256_fmadd_ps(chains[c], scale, shift);
  }
  __m256 sum = chains[0];
  for (int c = 1; c < kChains; ++c) sum = _mm256_add_ps(sum, chains[c]);
  return _mm256_cvtss_f32(sum);
}

double peak_gflops(int threads) {
  volatile float sink = 0.0f;
  const double seconds = best_seconds(kRepeats, [&] {
    float total = 0.0f;
#pragma omp parallel num_threads(threads) reduction(+ : total)
    total += fma_chains();
    sink = total;
  });
  const double flops = 2.0 * 8 * kChains * static_cast<double>(kPeakSteps) * threads;
  return flops / seconds * 1e-9;
}

double product_gflops(int threads) {
  RowMajorMatrix x = RowMajorMatrix::Random(kEdge, kEdge), w = RowMajorMatrix::Random(kEdge, kEdge);
  RowMajorMatrix g = RowMajorMatrix::Random(kEdge, kEdge), y(kEdge, kEdge);
  RowMajorMatrix x_grad = RowMajorMatrix::Zero(kEdge, kEdge), w_grad = RowMajorMatrix::Zero(kEdge, kEdge);
  const auto as_is = [](RowMajorMatrix& m) { return MatrixMap(m.data(), m.rows(), m.cols()); };
  const auto read = [](const RowMajorMatrix& m) { return ConstMatrixMap(m.data(), m.rows(), m.cols()); };
  omp_set_num_threads(threads);
  // Whole teams, whatever the machine did to them before: a retry that no thread held up makes its
  // size, any size, the limit.
  shared_team_size().record({std::numeric_limits<int>::max(), true}, 0);
  const double seconds = best_seconds(kRepeats, [&] {
    multiply({{read(x), Operand::kAsIs, read(w), Operand::kAsIs, as_is(y), Update::kAssign}});
    multiply({{read(g), Operand::kAsIs, read(w), Operand::kTransposed, as_is(x_grad), Update::kAdd},
              {read(x), Operand::kTransposed, read(g), Operand::kAsIs, as_is(w_grad), Update::kAdd}});
  });
  const double flops = 3 * 2.0 * static_cast<double>(kEdge) * kEdge * kEdge;
  return flops / seconds * 1e-9;
}

}  // namespace

int main() {
  const int all = omp_get_max_threads();
  std::printf("%-8s %14s %17s %9s\n", "threads", "peak GFLOP/s", "product GFLOP/s", "fraction");
  for (const int threads : {1, all}) {
    const double peak = peak_gflops(threads);
    const double product = product_gflops(threads);
    std::printf("%-8d %14.1f %17.1f %9.2f\n", threads, peak, product, product / peak);
    if (all == 1) break;
  }
  return 0;
}
