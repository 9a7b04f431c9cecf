#pragma once
// Tape: records operations so that they can be differentiated (`backward`) and re-run (`replay`).
//
// A tape owns an arena of 1 MiB blocks in which operations are constructed in place, the lists of
// operations it owns and records, and a pool of output tensors. `reset` ends an iteration without
// freeing anything, so the next iteration reuses the same memory. Tensor pointers handed out by
// `alloc_tensor` and `push_tensor` stay valid for the tape's whole life, but after a reset the
// tensors behind them are handed out again (see NOTE [ Pool reuse ]).
//
// Producers never receive a tape: they use the calling thread's current tape (current_tape.h).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "autograd/held_owners.h"
#include "autograd/op.h"
#include "autograd/tensor.h"

namespace velquor::nn::autograd {

// NOTE [ Arena lifetime ]
// Operations are placed one after the other in zero-filled blocks at 8-byte aligned offsets.
// They are destroyed in place, in creation order, by `reset` and by the destructor; their memory
// is never freed one by one. Blocks are kept across resets and freed only with the tape.

// NOTE [ Pool reuse ]
// `alloc_tensor` hands out the pool's tensors in order and appends one only when the pool is
// used up. After `reset` the same tensors are handed out again, in the same order, with the
// shape asked for then: with unchanged shapes an iteration allocates nothing. A reused tensor's
// data keeps its old values when its shape is unchanged (producers overwrite it) and its gradient
// is zeroed when it tracks one.

// NOTE [ Stale operands ]
// A tensor handed out before a reset can still be used as an operand afterwards (Python keeps
// its reference). It is one of the pool's tensors still to be handed out in this iteration, so an
// operation that took it as its output, or any later one, would overwrite values that a recorded
// operation reads. `alloc_output` pins such operands: the pool passes them over, untouched, until
// the next reset.

// NOTE [ Held owners ]
// Recorded operations point at tensors that something outside the engine may own (a Python
// object). `hold_owner` makes the tape keep such an owner for as long as it may still run the
// operation: until the next `reset` or the tape's destruction, when every held owner is handed
// back, in one batch, to the `release` function it came with (held_owners.h). The tape never
// looks inside an owner. The release runs after the tape is consistent again, so it may re-enter
// the tape. Callers hold an owner before the operation that points into it first runs.

class Tape : public std::enable_shared_from_this<Tape> {
 public:
  using OwnerRelease = HeldOwners::Release;

  static constexpr std::size_t kBlockSize = std::size_t{1} << 20;
  static constexpr std::size_t kReservedOps = 10000;

  explicit Tape(bool record_ops);
  Tape(const Tape&) = delete;
  Tape& operator=(const Tape&) = delete;
  ~Tape();

  // Places an operation of class T in the arena and enters it in the owned list and, while the
  // tape records, in the recorded list. The caller then runs its `forward`.
  template <class T, class... Args>
  T* make_op(Args&&... args);

  // The next pool tensor, shaped `shape`; it tracks gradients only if the tape records and
  // `requires_grad` is set. See NOTE [ Pool reuse ]. A refused shape changes nothing.
  Tensor* alloc_tensor(const Shape& shape, bool requires_grad);
  // The same for a shape given as dimensions; builds a Shape only when the pool grows or the
  // tensor handed out changes shape, so a steady-state iteration allocates nothing.
  Tensor* alloc_tensor(std::initializer_list<std::int64_t> dimensions, bool requires_grad);
  // A pool tensor holding a copy of `src`'s data (`src` may be that very pool tensor).
  Tensor* push_tensor(const Tensor& src, bool requires_grad);
  // An operation's output: pins those of `operands` that are pool tensors still to be handed
  // out in this iteration (see NOTE [ Stale operands ]), then `alloc_tensor`.
  Tensor* alloc_output(const Shape& shape, bool requires_grad,
                       std::initializer_list<const Tensor*> operands);
  Tensor* alloc_output(std::initializer_list<std::int64_t> dimensions, bool requires_grad,
                       std::initializer_list<const Tensor*> operands);

  // Recorded operations' `backward`, last to first. Seeds nothing and resets nothing.
  void backward();
  // Recorded operations' `forward`, first to last, on whatever the inputs hold now.
  void replay();
  // Zeroes the gradient of every pool tensor that requires one, handed out or not.
  void zero_grad();
  // Destroys the operations in place, clears the lists, rewinds the arena and the pool and
  // releases held owners. Frees no memory of the tape's own.
  void reset();

  // See NOTE [ Held owners ]. Every owner of one tape must come with the same `release`.
  void hold_owner(void* owner, OwnerRelease release) { held_owners_.hold(owner, release); }
  const HeldOwners& held_owners() const noexcept { return held_owners_; }
  // Whether `tensor` is one of this tape's pool tensors.
  bool in_pool(const Tensor* tensor) const { return pool_slots_.count(tensor) != 0; }

  bool record_ops() const noexcept { return record_ops_; }
  void set_record_ops(bool record) noexcept { record_ops_ = record; }

  // Read-only views for tests and diagnostics.
  const std::vector<std::vector<std::byte>>& blocks() const noexcept { return blocks_; }
  std::size_t block_index() const noexcept { return block_index_; }
  std::size_t block_offset() const noexcept { return block_offset_; }
  const std::vector<Op*>& recorded_ops() const noexcept { return recorded_ops_; }
  const std::vector<Op*>& owned_ops() const noexcept { return owned_ops_; }
  std::size_t pool_size() const noexcept { return pool_.size(); }
  std::size_t pool_index() const noexcept { return pool_index_; }
  std::size_t held_owner_count() const noexcept { return held_owners_.size(); }

  // The calling thread's current tape; creates, on first need, the thread's default recording
  // tape. Never null. Defined with the current tape (see NOTE [ Current tape ownership ] in
  // current_tape.h).
  static Tape* current();
  // Makes `tape` (possibly null) the calling thread's current tape; remembers nothing. A shared
  // tape is kept alive while it is current; the tape that stops being current may be freed.
  static void set_current(Tape* tape) noexcept;

 private:
  // Room for `size` bytes at an 8-byte aligned offset; returns where the object goes.
  void* place(std::size_t size);
  // Moves the pool cursor past pinned tensors.
  void skip_pinned() noexcept;
  // Pins those of `operands` that are pool tensors still to be handed out in this iteration.
  void pin_stale(std::initializer_list<const Tensor*> operands);
  void destroy_ops() noexcept;

  std::vector<std::vector<std::byte>> blocks_;
  std::size_t block_index_ = 0;
  std::size_t block_offset_ = 0;
  std::vector<Op*> recorded_ops_;
  std::vector<Op*> owned_ops_;
  struct PoolSlot {
    Tensor tensor;
    bool pinned = false;  // passed over until the next reset
  };
  std::deque<PoolSlot> pool_;
  std::unordered_map<const Tensor*, std::size_t> pool_slots_;  // each pool tensor's position
  std::size_t pool_index_ = 0;
  bool record_ops_;
  HeldOwners held_owners_;
};

template <class T, class... Args>
T* Tape::make_op(Args&&... args) {
  static_assert(std::is_base_of_v<Op, T>, "only operations are placed on a tape");
  static_assert(alignof(T) <= 8, "the arena aligns placements to 8 bytes");
  const std::size_t saved_index = block_index_;
  const std::size_t saved_offset = block_offset_;
  void* const memory = place(sizeof(T));
  T* op = nullptr;
  try {
    op = ::new (memory) T(std::forward<Args>(args)...);
    owned_ops_.push_back(op);
    if (record_ops_) recorded_ops_.push_back(op);
  } catch (...) {
    // A failed placement is not counted: the lists and the arena are as they were.
    if (op != nullptr) {
      if (!owned_ops_.empty() && owned_ops_.back() == op) owned_ops_.pop_back();
      op->~T();
    }
    block_index_ = saved_index;
    block_offset_ = saved_offset;
    throw;
  }
  return op;
}

}  // namespace velquor::nn::autograd
