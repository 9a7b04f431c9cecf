/*
 * Implements the scope that runs a small, shallow product single-threaded. The constructor lowers
 * the calling thread's OpenMP thread count to one and records the count it replaced. The
 * destructor puts that count back only when one was recorded.
 */
#include "autograd/ops/product_threads.h"

#include <omp.h>
#include <Eigen/Core>

namespace velquor::nn::autograd::ops {
namespace {

#if defined(EIGEN_VECTORIZE_AVX)
constexpr double kThreadedMinWork = 1 << 20;
#else
constexpr double kThreadedMinWork = 1 << 18;
#endif
constexpr std::int64_t kSameOrderMaxDepth = 256;

}  // namespace

SerialProductScope::SerialProductScope(std::int64_t rows, std::int64_t cols,
                                       std::int64_t depth) noexcept {
  const double work =
      static_cast<double>(rows) * static_cast<double>(cols) * static_cast<double>(depth);
  // Example: 64 x 64 x 64 is 262,144 multiply-adds. That is at least 2^18, so without AVX the
  // product keeps threads; with AVX it is below 2^20 and runs serially.
  if (work >= kThreadedMinWork || depth > kSameOrderMaxDepth) return;
  const int threads = omp_get_max_threads();
  // Leaving restored_threads_ at 0 tells the destructor there is nothing to restore.
  if (threads == 1) return;
  omp_set_num_threads(1);
  restored_threads_ = threads;
}

SerialProductScope::~SerialProductScope() {
  if (restored_threads_ != 0) omp_set_num_threads(restored_threads_);
}

}  // namespace velquor::nn::autograd::ops
