/*
 * Tape is the arena for one recorded pass. Op objects are placed into reused byte blocks, and
 * tensors are handed out in order from a pool whose slots and buffers outlive a reset. The
 * recorded ops are replayed forward in order and run backward in reverse. reset destroys the ops
 * and rewinds the block and pool cursors without freeing memory, so a next pass of the same shapes
 * reuses every buffer. Pinning keeps a slot that a new op still reads from being handed out again
 * in the same pass.
 */
#include "autograd/tape.h"

#include <algorithm>
#include <utility>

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
  // The offset is rounded up to a multiple of 8: an offset of 13 becomes 16, so each object starts
  // 8-byte aligned within its block.
  const std::size_t aligned = (block_offset_ + 7) & ~std::size_t{7};
  if (blocks_[block_index_].size() >= aligned + size) {
    block_offset_ = aligned + size;
    return blocks_[block_index_].data() + aligned;
  }
  // A block is appended only when no block is left from an earlier pass; a request larger than
  // kBlockSize gets a block of size + 8 bytes.
  if (block_index_ + 1 == blocks_.size()) blocks_.emplace_back(std::max(kBlockSize, size + 8));
  ++block_index_;
  // The object sits at the start of the block, so the new offset is its size.
  block_offset_ = size;
  return blocks_[block_index_].data();
}

void Tape::skip_pinned() noexcept {
  while (pool_index_ < pool_.size() && pool_[pool_index_].pinned) ++pool_index_;
}

Tensor* Tape::alloc_tensor(const Shape& shape, bool requires_grad) {
  // A tape made with record_ops false hands out tensors without gradients, whatever requires_grad
  // says.
  const bool tracks = record_ops_ && requires_grad;
  skip_pinned();
  Tensor* tensor = nullptr;
  if (pool_index_ < pool_.size()) {
    tensor = &pool_[pool_index_].tensor;
    check_shape(shape);  // a refused shape leaves the slot as it was
    const bool tracked = std::exchange(tensor->requires_grad, tracks);
    // If resize throws, the slot's earlier flag is put back, so the failed call leaves the flag as
    // it found it.
    try {
      tensor->resize(shape);  // keeps the buffers when the shape is unchanged
    } catch (...) {
      tensor->requires_grad = tracked;
      throw;
    }
    // A reused slot's gradient may hold values from an earlier pass, so it is cleared here.
    if (tracks) tensor->grad.fill(0.0f);
  } else {
    pool_.push_back(PoolSlot{Tensor(shape, tracks, false)});
    tensor = &pool_.back().tensor;
    try {
      // pool_slots_ maps a tensor's address to its slot index for pin_stale. If that insertion
      // throws, the new slot is popped so that pool_ and pool_slots_ stay in step.
      pool_slots_.emplace(tensor, pool_.size() - 1);
    } catch (...) {
      pool_.pop_back();
      throw;
    }
  }
  ++pool_index_;
  return tensor;
}

Tensor* Tape::alloc_tensor(std::initializer_list<std::int64_t> dimensions, bool requires_grad) {
  skip_pinned();
  if (pool_index_ < pool_.size()) {
    const Shape& reused = pool_[pool_index_].tensor.shape;
    // When the next slot already has these dimensions, its own Shape is passed and none is built
    // from the list.
    if (std::equal(reused.begin(), reused.end(), dimensions.begin(), dimensions.end())) {
      return alloc_tensor(reused, requires_grad);  // its own shape: `resize` keeps the buffers
    }
  }
  return alloc_tensor(Shape(dimensions), requires_grad);
}

Tensor* Tape::push_tensor(const Tensor& src, bool requires_grad) {
  Tensor* const tensor = alloc_tensor(src.shape, requires_grad);
  // Handing out `src` itself keeps its shape, and so its values: nothing to copy then.
  if (tensor != &src) copy_floats(src.data.data(), src.data.size(), tensor->data.data());
  return tensor;
}

void Tape::pin_stale(std::initializer_list<const Tensor*> operands) {
  for (const Tensor* const operand : operands) {
    // Only pool tensors at or after the cursor are pinned. Those are the slots the next
    // allocations would otherwise hand out, overwriting an operand that is still being read.
    const auto slot = pool_slots_.find(operand);
    if (slot != pool_slots_.end() && slot->second >= pool_index_) pool_[slot->second].pinned = true;
  }
}

Tensor* Tape::alloc_output(const Shape& shape, bool requires_grad,
                           std::initializer_list<const Tensor*> operands) {
  // Pinning comes first, so an output can never be given the slot of one of its own operands.
  pin_stale(operands);
  return alloc_tensor(shape, requires_grad);
}

Tensor* Tape::alloc_output(std::initializer_list<std::int64_t> dimensions, bool requires_grad,
                           std::initializer_list<const Tensor*> operands) {
  pin_stale(operands);
  return alloc_tensor(dimensions, requires_grad);
}

void Tape::backward() {
  // Reverse order lets every consumer of a tensor add into its gradient before the op that
  // produced it runs backward.
  for (auto op = recorded_ops_.rbegin(); op != recorded_ops_.rend(); ++op) (*op)->backward();
}

void Tape::replay() {
  for (Op* const op : recorded_ops_) op->forward();
}

void Tape::zero_grad() {
  // Every slot is visited, including those not handed out this pass.
  for (PoolSlot& slot : pool_) {
    Tensor& tensor = slot.tensor;
    if (!tensor.requires_grad) continue;
    tensor.ensure_grad();
    tensor.grad.fill(0.0f);
  }
}

void Tape::reset() {
  // The ops are destroyed before their storage is rewound; the blocks themselves are kept for the
  // next pass to overwrite.
  destroy_ops();
  owned_ops_.clear();
  recorded_ops_.clear();
  block_index_ = 0;
  block_offset_ = 0;
  pool_index_ = 0;
  // Pins matter only within one pass, so each one is lifted here.
  for (PoolSlot& slot : pool_) slot.pinned = false;
  held_owners_.release_all();
}

void Tape::destroy_ops() noexcept {
  // The ops live in block storage, so only their destructors run; no memory is freed.
  for (Op* const op : owned_ops_) op->~Op();
}

}  // namespace velquor::nn::autograd
