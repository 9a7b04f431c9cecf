#pragma once
// SerialProductScope: keeps the small matrix products evaluated in its scope on the calling thread.
//
// Eigen spreads every product of more than about 100,000 multiply-adds over an OpenMP team. For
// the products small layers make, the team costs more than it saves: measured on dense-layer
// shapes, up to twice the single-thread time below about 2^20 multiply-adds with 8-float vectors
// and 2^18 with 4-float ones. Such a product is run with the calling thread's OpenMP thread
// count lowered to one, restored when the scope ends; larger products keep Eigen's own choice.
//
// No result changes: up to a depth of 256, Eigen's threaded and single-thread paths block the
// summation alike (they part only beyond the depth of an L1-sized panel), so every element is
// summed in the same order either way. Deeper products are left alone.

#include <cstdint>

namespace velquor::nn::autograd::ops {

class SerialProductScope {
 public:
  // For the product of a rows x depth matrix by a depth x cols matrix.
  SerialProductScope(std::int64_t rows, std::int64_t cols, std::int64_t depth) noexcept;
  SerialProductScope(const SerialProductScope&) = delete;
  SerialProductScope& operator=(const SerialProductScope&) = delete;
  ~SerialProductScope();

 private:
  int restored_threads_ = 0;  // 0: the thread count was left alone
};

}  // namespace velquor::nn::autograd::ops
