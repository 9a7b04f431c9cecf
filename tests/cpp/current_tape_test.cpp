#include "autograd/current_tape.h"

#include <gtest/gtest.h>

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

// The engine never frees a thread's default tape. A test thread frees the ones it made before it
// ends, so that leak checking stays meaningful.
void discard_default_tape(Tape* tape) {
  Tape::set_current(nullptr);
  delete tape;
}

// Counts the backward calls the tape makes.
struct CountingOp final : Op {
  explicit CountingOp(int* backward_calls_in) : backward_calls(backward_calls_in) {}
  void forward() override {}
  void backward() override { ++*backward_calls; }
  int* backward_calls;
};

using velquor::nn::test::values_of;

TEST(CurrentTape, CreatesOneRecordingDefaultTapePerThread) {
  Tape* main_default = nullptr;
  Tape* other_default = nullptr;
  in_new_thread([&] {
    main_default = Tape::current();
    EXPECT_EQ(Tape::current(), main_default);
    EXPECT_TRUE(main_default->record_ops());
    in_new_thread([&] {
      other_default = Tape::current();
      EXPECT_NE(other_default, nullptr);
      EXPECT_TRUE(other_default->record_ops());
      discard_default_tape(other_default);
    });
    EXPECT_EQ(Tape::current(), main_default);  // the other thread's tape is not seen here
    discard_default_tape(main_default);
  });
  EXPECT_NE(main_default, nullptr);
  EXPECT_NE(main_default, other_default);
}

TEST(CurrentTape, SetCurrentReplacesWithoutRemembering) {
  in_new_thread([] {
    Tape mine(false);
    Tape::set_current(&mine);
    EXPECT_EQ(Tape::current(), &mine);
    Tape::set_current(nullptr);
    Tape* fresh = Tape::current();  // a new default tape, not `mine` and not an earlier one
    ASSERT_NE(fresh, &mine);
    EXPECT_TRUE(fresh->record_ops());
    Tape::set_current(nullptr);
    Tape* another = Tape::current();
    ASSERT_NE(another, fresh);
    delete fresh;
    discard_default_tape(another);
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
    Tape* after = Tape::current();
    ASSERT_NE(after, &inner);
    discard_default_tape(after);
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
    discard_default_tape(tape);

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
    discard_default_tape(tape);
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
