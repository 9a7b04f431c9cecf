#include "core/data_loader.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <stdexcept>

#include "autograd/random.h"
#include "autograd/threads/chunk_loop.h"
#include "core/index_shuffle.h"

namespace velquor::nn::core {

using autograd::Shape;
using autograd::Tensor;

namespace {

std::size_t checked_batch_size(std::size_t batch_size) {
  if (batch_size == 0) throw std::invalid_argument("DataLoader batch_size must be at least 1");
  return batch_size;
}

// The loader needs the values only: a gradient of the caller's tensor is not copied.
Tensor data_copy(const Tensor& source) {
  Tensor copy(source.shape);
  autograd::copy_floats(source.data.data(), source.data.size(), copy.data.data());
  return copy;
}

const Tensor& checked_rows(const Tensor& X, const Tensor& y) {
  if (X.shape.empty() || y.shape.empty() || X.shape[0] != y.shape[0]) {
    throw std::runtime_error("Features and Targets must have same row count.");
  }
  if (X.shape[0] > 2147483647) {
    throw std::invalid_argument("DataLoader holds at most 2147483647 rows");
  }
  return X;
}

// Whether `batch` already has `source`'s shape with `rows` rows; builds no Shape.
bool has_batch_shape(const Tensor& batch, const Tensor& source, std::size_t rows) {
  return batch.shape.size() == source.shape.size() &&
         batch.shape[0] == static_cast<std::int64_t>(rows) &&
         std::equal(source.shape.begin() + 1, source.shape.end(), batch.shape.begin() + 1);
}

}  // namespace

DataLoader::DataLoader(const Tensor& X, const Tensor& y, std::size_t batch_size, bool shuffle,
                       bool drop_last)
    : features_(data_copy(checked_rows(X, y))),
      targets_(data_copy(y)),
      batch_size_(checked_batch_size(batch_size)),
      shuffle_(shuffle),
      drop_last_(drop_last),
      indices_(static_cast<std::size_t>(X.shape[0])) {
  std::iota(indices_.begin(), indices_.end(), 0);
  shuffle_if_asked();
}

bool DataLoader::has_next() const noexcept {
  // cursor <= rows always, so the differences cannot wrap even for a huge batch size.
  return drop_last_ ? batch_size_ <= rows() - cursor_ : cursor_ < rows();
}

void DataLoader::next_batch(Tensor& X_batch, Tensor& y_batch) {
  if (!has_next()) return;
  const std::size_t count = std::min(rows() - cursor_, batch_size_);
  // Each tensor is shaped and filled before the next one is touched, so passing one tensor
  // for both leaves it holding the target batch instead of overrunning it.
  copy_rows(features_, X_batch, count);
  copy_rows(targets_, y_batch, count);
  cursor_ += count;
}

void DataLoader::reset() {
  cursor_ = 0;
  shuffle_if_asked();
}

void DataLoader::shuffle_if_asked() {
  if (shuffle_ && rows() > 0) shuffle_indices(indices_, autograd::SharedRngLock().engine());
}

void DataLoader::copy_rows(const Tensor& source, Tensor& batch, std::size_t count) {
  if (!has_batch_shape(batch, source, count)) {
    // Built in a kept Shape, so that alternating batch sizes allocate nothing after the first.
    batch_shape_.assign(source.shape.begin(), source.shape.end());
    batch_shape_[0] = static_cast<std::int64_t>(count);
    batch.resize(batch_shape_);
  }
  const std::int64_t width = autograd::numel(source.shape) / source.shape[0];
  const float* const from = source.data.data();
  float* const to = batch.data.data();
  const int* const rows = indices_.data() + cursor_;
  autograd::threads::for_each_chunk(static_cast<std::int64_t>(count), width,
                                [&](std::int64_t first, std::int64_t n) {
                                  for (std::int64_t i = first; i < first + n; ++i) {
                                    std::copy_n(from + std::int64_t{rows[i]} * width, width, to + i * width);
                                  }
                                });
}

}  // namespace velquor::nn::core
