#pragma once
// DataLoader: mini-batches of an in-memory data set of features and targets whose first
// dimension counts the rows.
//
// The loader keeps its own copies of both tensors (later changes to the caller's tensors do not
// reach it), a permutation of the row indices that it reshuffles from the shared random engine
// at construction and on every `reset` when `shuffle` is set (see index_shuffle.h; each shuffle
// holds the engine throughout, so loaders of several threads may shuffle at once), and a cursor.
// A pass runs from `reset` (or construction) until `has_next` turns false; `next_batch` then
// changes nothing until the next `reset`.

#include <cstddef>
#include <vector>

#include "autograd/tensor.h"

namespace velquor::nn::core {

class DataLoader {
 public:
  // Copies the data of `X` and `y`. Throws std::invalid_argument for a `batch_size` of 0 or more
  // than 2147483647 rows, and std::runtime_error "Features and Targets must have same row
  // count." unless both tensors have at least one dimension and the same first dimension.
  DataLoader(const autograd::Tensor& X, const autograd::Tensor& y, std::size_t batch_size,
             bool shuffle, bool drop_last);

  // Whether another batch remains in this pass; with `drop_last`, only a full one counts.
  bool has_next() const noexcept;
  // Writes the next batch, rows in permutation order, into the two tensors (re-shaped to the
  // batch's shape only when their shape differs, so unchanged shapes keep their buffers) and
  // advances. Does nothing when `has_next()` is false.
  void next_batch(autograd::Tensor& X_batch, autograd::Tensor& y_batch);
  // Rewinds to the first row and, with `shuffle`, reshuffles the current permutation.
  void reset();

  const std::vector<int>& indices() const noexcept { return indices_; }
  std::size_t cursor() const noexcept { return cursor_; }

 private:
  std::size_t rows() const noexcept { return indices_.size(); }
  void shuffle_if_asked();
  // Copies the `count` rows from the cursor on of `source` into `batch`.
  void copy_rows(const autograd::Tensor& source, autograd::Tensor& batch, std::size_t count);

  autograd::Tensor features_;
  autograd::Tensor targets_;
  std::size_t batch_size_;
  bool shuffle_;
  bool drop_last_;
  std::vector<int> indices_;
  std::size_t cursor_ = 0;
  autograd::Shape batch_shape_;  // scratch for the shape of a batch
};

}  // namespace velquor::nn::core
