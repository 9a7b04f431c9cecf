#include "autograd/current_tape.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "autograd/ops/scalar.h"
#include "test_support.h"

namespace {

using velquor::nn::autograd::CurrentTapeGuard;
using velquor::nn::autograd::NoGradGuard;
using velquor::nn::autograd::Op;
using velquor::nn::autograd::Tape;
using velquor::nn::autograd::Tensor;
using velquor::nn::autograd::ops::MulScalarOp;

// The tests that need a thread without a current tape run their body in a fresh thread, so the
// main thread's state never leaks from one test into another.
template <class Body>
void in_new_thread(Body body) {
  std::thread(body).join();
}

// Counts the backward calls the tape makes.
struct CountingOp final : Op {
  explicit CountingOp(int* backward_calls_in) : backward_calls(backward_calls_in) {}
  void forward() override {}
  void backward() override { ++*backward_calls; }
  int* backward_calls;
};

using velquor::nn::test::values_of;

TEST(CurrentTape, CreatesOneRecordingDefaultTapePerThreadAndFreesItWhenTheThreadEnds) {
  std::weak_ptr<Tape> main_default, other_default;
  in_new_thread([&] {
    Tape* const tape = Tape::current();
    main_default = tape->weak_from_this();
    EXPECT_EQ(Tape::current(), tape);
    EXPECT_TRUE(tape->record_ops());
    in_new_thread([&] {
      other_default = Tape::current()->weak_from_this();
      EXPECT_TRUE(other_default.lock()->record_ops());
    });
    EXPECT_TRUE(other_default.expired());  // its thread has ended
    EXPECT_EQ(Tape::current(), tape);      // the other thread's tape was never seen here
  });
  EXPECT_TRUE(main_default.expired());

  // Something that shares a default tape keeps it beyond its thread.
  std::shared_ptr<Tape> kept;
  in_new_thread([&] { kept = Tape::current()->shared_from_this(); });
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept.use_count(), 1);
}

TEST(CurrentTape, KeepsASharedTapeAliveWhileItIsCurrent) {
  in_new_thread([] {
    auto shared = std::make_shared<Tape>(false);
    const std::weak_ptr<Tape> watch = shared;
    Tape::set_current(shared.get());
    shared.reset();
    ASSERT_FALSE(watch.expired());
    EXPECT_FALSE(Tape::current()->record_ops());
    Tape::set_current(nullptr);
    EXPECT_TRUE(watch.expired());
  });

  // A tape that is current when its thread ends goes with the thread.
  std::weak_ptr<Tape> entered;
  in_new_thread([&] {
    auto shared = std::make_shared<Tape>(true);
    entered = shared;
    Tape::set_current(shared.get());
  });
  EXPECT_TRUE(entered.expired());
}

// Records what the current tape is while a tape gives its owners back in its destructor.
Tape* current_during_release = nullptr;
void note_current_tape(void* const*, std::size_t) { current_during_release = Tape::current(); }

TEST(CurrentTape, ALetGoTapeDiesOnlyOnceItsSuccessorIsCurrent) {
  in_new_thread([] {
    auto dying = std::make_shared<Tape>(true);
    int owner = 0;
    dying->hold_owner(&owner, note_current_tape);
    Tape* const dying_address = dying.get();
    Tape::set_current(dying.get());
    dying.reset();
    Tape successor(true);
    Tape::set_current(&successor);  // frees the dying tape, whose release asks for the current one
    EXPECT_EQ(current_during_release, &successor);
    EXPECT_NE(current_during_release, dying_address);
    Tape::set_current(nullptr);
  });
}

// Refuses its first call and agrees to every later one; counts the calls.
int arranger_calls = 0;
bool agree_on_second_call() noexcept { return ++arranger_calls >= 2; }

// Removes the arranger however the test ends; the others run without one.
struct ArrangerInstalled {
  explicit ArrangerInstalled(velquor::nn::autograd::ThreadEndArranger arranger) {
    velquor::nn::autograd::arrange_thread_ends(arranger);
  }
  ~ArrangerInstalled() { velquor::nn::autograd::arrange_thread_ends(nullptr); }
};

TEST(CurrentTape, AsksForTheThreadsEndUntilArrangedAndNotOnceTheTapeWasEnded) {
  const ArrangerInstalled installed(&agree_on_second_call);
  in_new_thread([] {
    arranger_calls = 0;
    Tape::current();
    EXPECT_EQ(arranger_calls, 1);  // refused: asked again with the next tape
    auto shared = std::make_shared<Tape>(true);
    Tape::set_current(shared.get());
    EXPECT_EQ(arranger_calls, 2);  // agreed: not asked again
    Tape::set_current(nullptr);
    const std::weak_ptr<Tape> default_tape = Tape::current()->weak_from_this();
    EXPECT_EQ(arranger_calls, 2);

    velquor::nn::autograd::end_thread_tape();
    EXPECT_TRUE(default_tape.expired());
    Tape::current();  // a new default tape, kept until the thread ends
    EXPECT_EQ(arranger_calls, 2);
  });
}

TEST(CurrentTape, SetCurrentReplacesWithoutRemembering) {
  in_new_thread([] {
    Tape mine(false);
    Tape::set_current(&mine);
    EXPECT_EQ(Tape::current(), &mine);
    Tape::set_current(nullptr);
    Tape* fresh = Tape::current();  // a new default tape, not `mine`
    ASSERT_NE(fresh, &mine);
    EXPECT_TRUE(fresh->record_ops());
    const std::weak_ptr<Tape> first_default = fresh->weak_from_this();
    Tape::set_current(nullptr);
    EXPECT_TRUE(first_default.expired());  // nothing else shared it
    EXPECT_TRUE(Tape::current()->record_ops());
  });
}

TEST(CurrentTapeGuard, RestoresThePreviousTapeAlsoOnException) {
  in_new_thread([] {
    Tape outer(true), inner(true), innermost(true);
    Tape::set_current(&outer);
    try {
      CurrentTapeGuard guard(&inner);
      EXPECT_EQ(Tape::current(), &inner);
      {
        CurrentTapeGuard nested(&innermost);
        EXPECT_EQ(Tape::current(), &innermost);
      }
      EXPECT_EQ(Tape::current(), &inner);
      throw std::runtime_error("leaving the scope");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(Tape::current(), &outer);

    // A guard made while no tape was current leaves none behind.
    Tape::set_current(nullptr);
    { CurrentTapeGuard guard(&inner); }
    EXPECT_NE(Tape::current(), &inner);
    Tape::set_current(nullptr);
  });
}

TEST(CurrentTapeGuard, DoesNotRestoreATapeThatStoppedBeingOwnedInsideItsScope) {
  in_new_thread([] {
    auto entered = std::make_shared<Tape>(false);
    const std::weak_ptr<Tape> watch = entered;
    Tape::set_current(entered.get());
    entered.reset();
    Tape guarded(true);
    {
      CurrentTapeGuard guard(&guarded);
      Tape::set_current(nullptr);  // the entered tape is let go, and freed
      EXPECT_TRUE(watch.expired());
      Tape::set_current(&guarded);
    }
    Tape* const after = Tape::current();  // not the freed tape: a new default one
    EXPECT_TRUE(after->record_ops());
    EXPECT_NE(after, &guarded);
  });
}

TEST(NoGradGuard, TurnsRecordingOffAndGivesTheFlagBack) {
  in_new_thread([] {
    Tape tape(true);
    CurrentTapeGuard current(&tape);
    NoGradGuard outer, inner;
    outer.enter();
    EXPECT_FALSE(tape.record_ops());
    inner.enter();
    inner.exit();
    EXPECT_FALSE(tape.record_ops());  // the inner guard found recording already off
    outer.exit();
    EXPECT_TRUE(tape.record_ops());

    Tape quiet(false);
    CurrentTapeGuard quiet_current(&quiet);
    NoGradGuard guard;
    guard.enter();
    guard.exit();
    EXPECT_FALSE(quiet.record_ops());
  });
}

TEST(NoGradGuard, WithoutACurrentTapeChangesNothingAndCreatesNone) {
  in_new_thread([] {
    NoGradGuard guard;
    guard.enter();
    Tape* tape = Tape::current();  // made now, so it still records
    EXPECT_TRUE(tape->record_ops());
    tape->set_record_ops(false);
    guard.exit();  // gives the tape the guard's initial flag
    EXPECT_TRUE(tape->record_ops());

    // exit without a current tape is harmless as well.
    NoGradGuard idle;
    idle.enter();
    idle.exit();
  });
}

TEST(TensorBackward, SeedsOnesWalksTheCurrentTapeAndResetsUnlessRetained) {
  Tape tape(true);
  CurrentTapeGuard current(&tape);
  Tensor x({3}, true);
  x.data.fill(2.0f);
  Tensor* y = tape.alloc_tensor({3}, true);
  tape.make_op<MulScalarOp>(&x, 3.0f, y)->forward();
  y->grad.fill(5.0f);  // overwritten by the seed, not added to

  y->backward(true);
  EXPECT_EQ(values_of(y->grad), std::vector<float>(3, 1.0f));
  EXPECT_EQ(values_of(x.grad), std::vector<float>(3, 3.0f));
  EXPECT_EQ(tape.recorded_ops().size(), 1u);

  y->backward(false);
  EXPECT_EQ(values_of(x.grad), std::vector<float>(3, 6.0f));
  EXPECT_TRUE(tape.owned_ops().empty());
  EXPECT_EQ(tape.pool_index(), 0u);

  y->grad.fill(0.0f);
  y->backward(false);  // nothing recorded any more: only the seed
  EXPECT_EQ(values_of(y->grad), std::vector<float>(3, 1.0f));
  EXPECT_EQ(values_of(x.grad), std::vector<float>(3, 6.0f));
}

TEST(TensorBackward, RefusesATensorWithoutGradientAndTouchesNoTape) {
  const auto expect_refused = [](Tensor& t) {
    try {
      t.backward(false);
      ADD_FAILURE() << "backward() did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Cannot call backward() on a tensor that does not require grad.");
    }
  };

  in_new_thread([&] {
    Tensor plain({2});
    expect_refused(plain);
    // Had backward made a tape current, the guard would now switch its recording off.
    NoGradGuard probe;
    probe.enter();
    Tape* tape = Tape::current();
    EXPECT_TRUE(tape->record_ops());
    EXPECT_TRUE(tape->owned_ops().empty());
    probe.exit();
  });

  // With a tape current: nothing walked, nothing reset.
  Tape tape(true);
  CurrentTapeGuard current(&tape);
  int backward_calls = 0;
  tape.make_op<CountingOp>(&backward_calls);
  Tensor plain({2});
  plain.grad.reallocate_zeroed(2);
  expect_refused(plain);
  EXPECT_EQ(backward_calls, 0);
  EXPECT_EQ(tape.owned_ops().size(), 1u);
  EXPECT_EQ(values_of(plain.grad), std::vector<float>(2, 0.0f));
}

}  // namespace
