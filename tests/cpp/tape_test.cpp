/*
 * Tests Tape. make_op places operations back to back, at 8-byte aligned offsets, into fixed-size
 * byte blocks, and each one goes into the owned list and, while recording is on, the recorded
 * list. backward walks the recorded list in reverse and replay walks it forward. alloc_tensor,
 * alloc_output and push_tensor hand out pooled tensors in order, and the same objects come back
 * after reset. Owners held with a release function are released in one batch at reset or
 * destruction, after the operations have been destroyed, which these tests show happening in
 * creation order.
 */
#include "autograd/tape.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <utility>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using velquor::nn::autograd::Op;
using velquor::nn::autograd::Shape;
using velquor::nn::autograd::Tape;
using velquor::nn::autograd::Tensor;

using Journal = std::vector<std::string>;

// Writes every call the tape makes on it into a journal, so that order and lifetime show.
struct ProbeOp final : Op {
  // Writes f, b or ~ followed by its id into the shared journal, which must outlive the op because
  // the destructor writes to it.
  ProbeOp(Journal* journal_in, int id_in) : journal(journal_in), id(id_in) {}
  ~ProbeOp() override { journal->push_back("~" + std::to_string(id)); }
  void forward() override { journal->push_back("f" + std::to_string(id)); }
  void backward() override { journal->push_back("b" + std::to_string(id)); }
  Journal* journal;
  int id;
};

// Large enough that a few hundred of them fill a block.
struct BulkyOp final : Op {
  void forward() override {}
  void backward() override {}
  // A 4096-byte payload makes the op large and, as the assert at 706 checks, a multiple of 8, so
  // placements fill a block with no padding between them.
  std::array<std::byte, 4096> payload{};
};

// Turns a pointer into an integer for the offset and alignment arithmetic.
std::uintptr_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

using velquor::nn::test::values_of;

TEST(TapeConstruction, StartsWithOneZeroedBlockAndEmptyLists) {
  const Tape tape(true);
  ASSERT_EQ(tape.blocks().size(), 1u);
  const auto& block = tape.blocks()[0];
  ASSERT_EQ(block.size(), std::size_t{1048576});
  std::size_t nonzero = 0;
  for (const std::byte b : block) nonzero += b != std::byte{0};
  EXPECT_EQ(nonzero, 0u);
  EXPECT_EQ(tape.block_index(), 0u);
  EXPECT_EQ(tape.block_offset(), 0u);
  EXPECT_TRUE(tape.owned_ops().empty());
  EXPECT_TRUE(tape.recorded_ops().empty());
  // Both lists already have room for at least 10000 entries before anything is made.
  EXPECT_GE(tape.owned_ops().capacity(), 10000u);
  EXPECT_GE(tape.recorded_ops().capacity(), 10000u);
  EXPECT_EQ(tape.pool_size(), 0u);
  EXPECT_EQ(tape.pool_index(), 0u);
  EXPECT_EQ(tape.held_owner_count(), 0u);
  EXPECT_TRUE(tape.record_ops());
  EXPECT_FALSE(Tape(false).record_ops());
}

TEST(TapePlacement, PutsOperationsBackToBackAtAlignedOffsets) {
  Journal journal;
  Tape tape(true);
  const std::uintptr_t base = address_of(tape.blocks()[0].data());
  std::uintptr_t expected = base;
  for (int id = 0; id < 4; ++id) {
    const ProbeOp* op = tape.make_op<ProbeOp>(&journal, id);
    EXPECT_EQ(address_of(op), expected);
    EXPECT_EQ(address_of(op) % 8, 0u);
    // Each step rounds the op size up to a multiple of 8, so a 20-byte op would advance 24 and a
    // 24-byte op exactly 24.
    expected += (sizeof(ProbeOp) + 7) & ~std::size_t{7};
  }
  EXPECT_EQ(tape.block_offset(), expected - base);
  EXPECT_EQ(tape.block_index(), 0u);
}

TEST(TapePlacement, UnrecordedOperationsAreOwnedButNeverWalked) {
  Journal journal;
  Tape tape(true);
  Op* first = tape.make_op<ProbeOp>(&journal, 1);
  tape.set_record_ops(false);
  // Made with recording off, so it is owned and destroyed but never appears in backward or replay.
  Op* hidden = tape.make_op<ProbeOp>(&journal, 2);
  tape.set_record_ops(true);
  Op* last = tape.make_op<ProbeOp>(&journal, 3);

  EXPECT_EQ(tape.owned_ops(), (std::vector<Op*>{first, hidden, last}));
  EXPECT_EQ(tape.recorded_ops(), (std::vector<Op*>{first, last}));

  tape.backward();
  tape.replay();
  // backward runs the recorded ops last to first and replay runs them first to last, and op 2
  // shows up in neither.
  EXPECT_EQ(journal, (Journal{"b3", "b1", "f1", "f3"}));

  journal.clear();
  tape.reset();  // destroys the unrecorded one too, in creation order
  EXPECT_EQ(journal, (Journal{"~1", "~2", "~3"}));
  EXPECT_TRUE(tape.owned_ops().empty());
  EXPECT_TRUE(tape.recorded_ops().empty());

  journal.clear();
  // After reset both lists are empty, so backward and replay call nothing.
  tape.backward();
  tape.replay();
  EXPECT_TRUE(journal.empty());
}

TEST(TapePlacement, DestructorDestroysOperationsInCreationOrder) {
  Journal journal;
  {
    Tape tape(false);
    for (int id = 1; id <= 3; ++id) tape.make_op<ProbeOp>(&journal, id);
    EXPECT_TRUE(journal.empty());
  }
  // Destroying the tape destroys the ops in creation order, just as reset does.
  EXPECT_EQ(journal, (Journal{"~1", "~2", "~3"}));
}

TEST(TapePlacement, FillsBlocksInOrderAndReusesThemAfterReset) {
  // This many ops fit in one block exactly, so the op at index per_block is the first that
  // overflows.
  constexpr std::size_t per_block = Tape::kBlockSize / sizeof(BulkyOp);
  static_assert(sizeof(BulkyOp) % 8 == 0, "no padding between placements");
  Tape tape(true);

  const BulkyOp* first = nullptr;
  const BulkyOp* overflow = nullptr;
  // The loop runs per_block + 1 times, so the last op must start the second block at its very
  // first byte.
  for (std::size_t i = 0; i <= per_block; ++i) {
    const BulkyOp* op = tape.make_op<BulkyOp>();
    if (i == 0) first = op;
    if (i == per_block) overflow = op;
  }
  ASSERT_EQ(tape.blocks().size(), 2u);
  EXPECT_EQ(tape.blocks()[1].size(), Tape::kBlockSize);
  EXPECT_EQ(address_of(first), address_of(tape.blocks()[0].data()));
  EXPECT_EQ(address_of(overflow), address_of(tape.blocks()[1].data()));
  EXPECT_EQ(tape.block_index(), 1u);

  tape.reset();
  EXPECT_EQ(tape.block_index(), 0u);
  EXPECT_EQ(tape.block_offset(), 0u);
  for (std::size_t i = 0; i <= per_block; ++i) {
    const BulkyOp* op = tape.make_op<BulkyOp>();
    if (i == 0) {
      // After reset the same addresses come back, so the memory in each block is reused.
      EXPECT_EQ(op, first);
    } else if (i == per_block) {
      EXPECT_EQ(op, overflow);
    }
  }
  EXPECT_EQ(tape.blocks().size(), 2u);  // the second block was taken again, not a third appended
  EXPECT_EQ(tape.block_index(), 1u);
}

TEST(TapePool, HandsOutTheSameTensorsInOrderAfterReset) {
  Tape tape(true);
  Tensor* first = tape.alloc_tensor({2, 3}, true);
  Tensor* second = tape.alloc_tensor({4}, false);
  EXPECT_NE(first, second);
  // pool_index counts the tensors handed out since the last reset, and pool_size counts all
  // tensors the pool holds.
  EXPECT_EQ(tape.pool_index(), 2u);
  EXPECT_TRUE(tape.in_pool(first));

  tape.reset();
  EXPECT_EQ(tape.pool_size(), 2u);
  EXPECT_EQ(tape.pool_index(), 0u);
  // The same objects come back in the same order, whatever they were last used for.
  EXPECT_EQ(tape.alloc_tensor({2, 3}, true), first);
  EXPECT_EQ(tape.alloc_tensor({4}, false), second);
  EXPECT_EQ(tape.pool_size(), 2u);
  EXPECT_NE(tape.alloc_tensor({4}, false), second);  // past the old pool: a new tensor
  EXPECT_EQ(tape.pool_size(), 3u);
}

TEST(TapePool, ReuseKeepsDataOfTheSameShapeAndZeroesTheGradient) {
  Tape tape(true);
  Tensor* t = tape.alloc_tensor({2, 3}, true);
  t->data.fill(4.0f);
  t->grad.fill(2.0f);
  const float* const data = t->data.data();

  tape.reset();
  ASSERT_EQ(tape.alloc_tensor({2, 3}, true), t);
  // Same shape: the data buffer and its values stay as they were, and only the gradient is
  // cleared.
  EXPECT_EQ(t->data.data(), data);
  EXPECT_EQ(values_of(t->data), std::vector<float>(6, 4.0f));
  EXPECT_EQ(values_of(t->grad), std::vector<float>(6, 0.0f));

  t->grad.fill(2.0f);
  tape.reset();
  // A different shape reuses the same tensor object but resizes it to 10 elements, with a zeroed
  // gradient of that length.
  ASSERT_EQ(tape.alloc_tensor({5, 2}, true), t);
  EXPECT_EQ(t->shape, (Shape{5, 2}));
  EXPECT_EQ(t->data.size(), 10);
  EXPECT_EQ(values_of(t->grad), std::vector<float>(10, 0.0f));
}

TEST(TapePool, TracksGradientsOnlyWhileRecording) {
  Tape tape(false);
  Tensor* fresh = tape.alloc_tensor({2, 3}, true);
  // With recording off, asking for a gradient is ignored and no gradient buffer is allocated.
  EXPECT_FALSE(fresh->requires_grad);
  EXPECT_EQ(fresh->grad.size(), 0);

  // A reused tensor that stops tracking keeps the gradient it had, buffer and values.
  tape.set_record_ops(true);
  tape.reset();
  Tensor* t = tape.alloc_tensor({2, 3}, true);
  ASSERT_EQ(t, fresh);
  t->grad.fill(3.0f);
  const float* const grad = t->grad.data();
  tape.set_record_ops(false);
  tape.reset();
  ASSERT_EQ(tape.alloc_tensor({2, 3}, true), t);
  // Recording off on reuse turns tracking off but leaves the old gradient buffer and its values as
  // they were.
  EXPECT_FALSE(t->requires_grad);
  EXPECT_EQ(t->grad.data(), grad);
  EXPECT_EQ(values_of(t->grad), std::vector<float>(6, 3.0f));
}

TEST(TapePool, ZeroGradCoversTensorsNotHandedOutYet) {
  Tape tape(true);
  Tensor* handed = tape.alloc_tensor({3}, true);
  Tensor* waiting = tape.alloc_tensor({3}, true);
  Tensor* untracked = tape.alloc_tensor({3}, false);
  Tensor* switched = tape.alloc_tensor({4}, false);
  waiting->grad.fill(1.0f);
  // A gradient buffer given by hand to a tensor that does not require one, which zero_grad must
  // leave at 5.
  untracked->grad.reallocate(3);
  untracked->grad.fill(5.0f);
  switched->requires_grad = true;  // switched on by hand: no gradient buffer yet
  tape.reset();
  ASSERT_EQ(tape.alloc_tensor({3}, true), handed);
  handed->grad.fill(1.0f);
  // Only one tensor has been handed out since the reset, so waiting and switched lie past
  // pool_index.
  ASSERT_EQ(tape.pool_index(), 1u);

  tape.zero_grad();
  // zero_grad covers the whole pool, not just the handed-out part. switched, which requires a
  // gradient but had no buffer, gets a zeroed buffer of 4 elements.
  EXPECT_EQ(values_of(handed->grad), std::vector<float>(3, 0.0f));
  EXPECT_EQ(values_of(waiting->grad), std::vector<float>(3, 0.0f));
  EXPECT_EQ(values_of(switched->grad), std::vector<float>(4, 0.0f));
  EXPECT_EQ(values_of(untracked->grad), std::vector<float>(3, 5.0f));
}

TEST(TapePool, ARefusedShapeLeavesTheSlotItWouldHaveReused) {
  Tape tape(true);
  Tensor* const kept = tape.alloc_tensor({3}, false);
  kept->data.fill(7.0f);
  tape.reset();
  // A negative extent, and a shape of 2^40 elements, are each refused with invalid_argument.
  for (const Shape& refused : {Shape{-1}, Shape{1 << 20, 1 << 20}}) {
    EXPECT_THROW(tape.alloc_tensor(refused, true), std::invalid_argument);
    // After a refusal the slot keeps its flag, shape and values and pool_index does not advance,
    // so the next request still gets kept.
    EXPECT_FALSE(kept->requires_grad);
    EXPECT_EQ(kept->shape, Shape{3});
    EXPECT_EQ(values_of(kept->data), std::vector<float>(3, 7.0f));
    EXPECT_EQ(tape.pool_index(), 0u);
  }
}

TEST(TapePool, OutputsPassOverStaleOperandsUntilTheNextReset) {
  Tape tape(true);
  Tensor* const first = tape.alloc_tensor({2}, true);
  Tensor* const second = tape.alloc_tensor({2}, true);
  Tensor* const third = tape.alloc_tensor({2}, true);
  tape.reset();
  // `second` and `first` still hold last iteration's values and are used again as operands.
  Tensor* const out = tape.alloc_output({2}, true, {second, first});
  EXPECT_EQ(out, third);
  Tensor* const next = tape.alloc_tensor({2}, true);  // a new slot: the pinned ones stay untouched
  EXPECT_NE(next, first);
  EXPECT_NE(next, second);
  // The new slot makes four tensors, because first and second stay pinned until the next reset.
  EXPECT_EQ(tape.pool_size(), 4u);

  tape.reset();  // unpinned again
  // Here first is handed out before alloc_output names it, so nothing is passed over and second is
  // returned.
  EXPECT_EQ(tape.alloc_tensor({2}, true), first);
  // An operand already handed out in this iteration is no reason to pass anything over.
  EXPECT_EQ(tape.alloc_output({2}, true, {first}), second);
}

TEST(TapePool, PushTensorCopiesEvenFromTheTensorItHandsOut) {
  Tape tape(true);
  Tensor src({2, 2});
  for (int i = 0; i < 4; ++i) src.data.data()[i] = static_cast<float>(i) + 0.5f;
  // Allocates a pool tensor with the source's shape and copies the source's values into its own
  // buffer.
  Tensor* copy = tape.push_tensor(src, true);
  EXPECT_NE(copy->data.data(), src.data.data());
  EXPECT_EQ(copy->shape, src.shape);
  EXPECT_TRUE(copy->requires_grad);
  EXPECT_EQ(values_of(copy->data), values_of(src.data));

  // After a reset the next tensor handed out is `copy` itself.
  tape.reset();
  const std::vector<float> before = values_of(copy->data);
  // The source and the slot it gets are the same tensor, and the values come through unchanged.
  EXPECT_EQ(tape.push_tensor(*copy, false), copy);
  EXPECT_EQ(copy->shape, (Shape{2, 2}));
  EXPECT_EQ(values_of(copy->data), before);
}

// What the counting release function saw.
struct Releases {
  // One entry per release call, holding the owners it was given, in order.
  std::vector<std::vector<void*>> batches;
  Journal* journal = nullptr;  // gets a "release" entry per batch when set
  Tape* reenter = nullptr;     // holds `late_owner` from inside the first release when set
  void* late_owner = nullptr;
  std::size_t owned_ops_seen = 0;
  std::size_t pool_index_seen = 0;
};
// A global, because the release is a plain function pointer that gets no context. SetUp and
// TearDown clear it around each test.
Releases releases;

// Records the batch and, if a journal is set, adds a release entry. When reenter is set it also
// records the tape's state and holds late_owner from inside the release.
void count_release(void* const* owners, std::size_t count) {
  releases.batches.emplace_back(owners, owners + count);
  if (releases.journal != nullptr) releases.journal->push_back("release");
  if (Tape* tape = releases.reenter) {
    releases.owned_ops_seen = tape->owned_ops().size();
    releases.pool_index_seen = tape->pool_index();
    // Cleared before hold_owner, so releasing late_owner at a later reset records a batch but does
    // not re-enter the tape again.
    releases.reenter = nullptr;
    tape->hold_owner(releases.late_owner, count_release);
  }
}

class TapeOwners : public ::testing::Test {
 protected:
  void SetUp() override { releases = Releases{}; }
  void TearDown() override { releases = Releases{}; }
  int a = 0, b = 0, c = 0;
};

TEST_F(TapeOwners, AreReleasedInOneBatchAtResetOnly) {
  Tape tape(true);
  tape.hold_owner(&a, count_release);
  tape.hold_owner(&b, count_release);
  tape.backward();
  tape.replay();
  tape.zero_grad();
  // backward, replay and zero_grad release nothing, and the owners stay held until reset.
  EXPECT_TRUE(releases.batches.empty());
  EXPECT_EQ(tape.held_owner_count(), 2u);

  tape.reset();
  ASSERT_EQ(releases.batches.size(), 1u);
  // A single batch, in the order the owners were held.
  EXPECT_EQ(releases.batches[0], (std::vector<void*>{&a, &b}));
  EXPECT_EQ(tape.held_owner_count(), 0u);

  tape.hold_owner(&c, count_release);
  tape.reset();
  ASSERT_EQ(releases.batches.size(), 2u);
  EXPECT_EQ(releases.batches[1], (std::vector<void*>{&c}));
}

TEST_F(TapeOwners, AreReleasedAtDestructionAfterTheOperations) {
  Journal journal;
  releases.journal = &journal;
  {
    Tape tape(true);
    tape.make_op<ProbeOp>(&journal, 1);
    tape.hold_owner(&a, count_release);
    tape.hold_owner(&b, count_release);
  }
  ASSERT_EQ(releases.batches.size(), 1u);
  EXPECT_EQ(releases.batches[0], (std::vector<void*>{&a, &b}));
  // The op's destructor runs before the release is called.
  EXPECT_EQ(journal, (Journal{"~1", "release"}));
}

TEST_F(TapeOwners, ReleaseSeesAResetTapeAndMayHoldAgain) {
  Journal journal;
  Tape tape(true);
  tape.make_op<ProbeOp>(&journal, 1);
  tape.alloc_tensor({2}, true);
  tape.hold_owner(&a, count_release);
  releases.reenter = &tape;
  releases.late_owner = &b;

  tape.reset();
  // By the time the release runs, the ops are already destroyed and the pool is rewound.
  EXPECT_EQ(releases.owned_ops_seen, 0u);
  EXPECT_EQ(releases.pool_index_seen, 0u);
  ASSERT_EQ(releases.batches.size(), 1u);
  EXPECT_EQ(releases.batches[0], (std::vector<void*>{&a}));
  // The owner held during the release is not released in the same batch but kept for the next
  // reset.
  EXPECT_EQ(tape.held_owner_count(), 1u);  // held during the release: kept for the next reset

  tape.reset();
  ASSERT_EQ(releases.batches.size(), 2u);
  EXPECT_EQ(releases.batches[1], (std::vector<void*>{&b}));
}

// A release that destroys the holder it is called from, as a Python finalizer may.
struct SelfDestroyingHolder {
  // The tape is owned through a unique_ptr, so the release function can destroy it partway through
  // the tape's own reset.
  std::unique_ptr<Tape> tape = std::make_unique<Tape>(true);
};
SelfDestroyingHolder* destroy_on_release = nullptr;
int destroying_release_calls = 0;

void destroy_the_holder(void* const*, std::size_t) {
  ++destroying_release_calls;
  // std::exchange clears the pointer, so only the first call destroys the tape, even if the
  // release were reached again.
  if (SelfDestroyingHolder* holder = std::exchange(destroy_on_release, nullptr)) holder->tape.reset();
}

TEST(HeldOwners, SurviveAReleaseThatDestroysTheirHolder) {
  SelfDestroyingHolder holder;
  int owner = 0;
  holder.tape->hold_owner(&owner, destroy_the_holder);
  destroy_on_release = &holder;
  destroying_release_calls = 0;
  holder.tape->reset();  // the tape is gone by the time the release returns
  // The tape was destroyed during its own reset, and the release ran exactly once.
  EXPECT_EQ(holder.tape, nullptr);
  EXPECT_EQ(destroying_release_calls, 1);
}

}  // namespace
