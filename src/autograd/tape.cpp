#include "autograd/tape.h"

#include <algorithm>

namespace velquor::nn::autograd {

Tape::Tape(bool record_ops) : record_ops_(record_ops) {
  recorded_ops_.reserve(kReservedOps);
  owned_ops_.reserve(kReservedOps);
  blocks_.emplace_back(kBlockSize);  // value-initialised: all zero
}

Tape::~Tape() {
  destroy_ops();
  held_owners_.release_all();
}

void* Tape::place(std::size_t size) {
  const std::size_t aligned = (block_offset_ + 7) & ~std::size_t{7};
  if (blocks_[block_index_].size() >= aligned + size) {
    block_offset_ = aligned + size;
    return blocks_[block_index_].data() + aligned;
  }
  if (block_index_ + 1 == blocks_.size()) blocks_.emplace_back(std::max(kBlockSize, size + 8));
  ++block_index_;
  block_offset_ = size;
  return blocks_[block_index_].data();
}

Tensor* Tape::alloc_tensor(const Shape& shape, bool requires_grad) {
  const bool tracks = record_ops_ && requires_grad;
  Tensor* tensor = nullptr;
  if (pool_index_ < pool_.size()) {
    tensor = &pool_[pool_index_];
    tensor->requires_grad = tracks;
    tensor->resize(shape);  // keeps the buffers when the shape is unchanged
    if (tracks) tensor->grad.fill(0.0f);
  } else {
    pool_.emplace_back(shape, tracks, false);
    tensor = &pool_.back();
    try {
      pool_members_.insert(tensor);
    } catch (...) {
      pool_.pop_back();
      throw;
    }
  }
  ++pool_index_;
  return tensor;
}

Tensor* Tape::alloc_tensor(std::initializer_list<std::int64_t> dimensions, bool requires_grad) {
  if (pool_index_ < pool_.size()) {
    const Shape& reused = pool_[pool_index_].shape;
    if (std::equal(reused.begin(), reused.end(), dimensions.begin(), dimensions.end())) {
      return alloc_tensor(reused, requires_grad);  // its own shape: `resize` keeps the buffers
    }
  }
  return alloc_tensor(Shape(dimensions), requires_grad);
}

Tensor* Tape::push_tensor(const Tensor& src, bool requires_grad) {
  Tensor* const tensor = alloc_tensor(src.shape, requires_grad);
  // Handing out `src` itself keeps its shape, and so its values: nothing to copy then.
  if (tensor != &src) std::copy_n(src.data.data(), src.data.size(), tensor->data.data());
  return tensor;
}

void Tape::backward() {
  for (auto op = recorded_ops_.rbegin(); op != recorded_ops_.rend(); ++op) (*op)->backward();
}

void Tape::replay() {
  for (Op* const op : recorded_ops_) op->forward();
}

void Tape::zero_grad() {
  for (Tensor& tensor : pool_) {
    if (!tensor.requires_grad) continue;
    tensor.ensure_grad();
    tensor.grad.fill(0.0f);
  }
}

void Tape::reset() {
  destroy_ops();
  owned_ops_.clear();
  recorded_ops_.clear();
  block_index_ = 0;
  block_offset_ = 0;
  pool_index_ = 0;
  held_owners_.release_all();
}

void Tape::destroy_ops() noexcept {
  for (Op* const op : owned_ops_) op->~Op();
}

}  // namespace velquor::nn::autograd
