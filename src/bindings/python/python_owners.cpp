#include "bindings/python/python_owners.h"

#include <pthread.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "bindings/python/gil.h"
#include "bindings/python/interpreter_runs.h"
#include "core/loss.h"
#include "core/optimizer.h"

namespace py = pybind11;

namespace velquor::nn::bindings::python {
namespace {

// Owners released without the GIL, waiting to be given back. See NOTE [ Releasing without the GIL ].
// Made at import (`set_up_waiting_owners`): a fork's handlers ask for it, and had a thread without
// the GIL still been making it then, they would wait for that thread, which waits for the fork.
//
// NOTE [ Waiting owners across fork and interpreters ]
// A child of fork() inherits the lock as it was, and a thread may hold it without the GIL at any
// moment; so the lock is taken around every fork and let go in both processes. Whether the child
// inherits the pending call that `scheduled` stands for is CPython's business, so the child
// forgets it: its next queuing schedules a call of its own, and one inherited as well only finds
// the queue empty or gives back what is queued by then. Owners queued under an interpreter that
// has ended since are objects of a freed interpreter (NOTE [ Interpreters of one process ] in
// interpreter_runs.h), and so is the call it had pending: both are forgotten, never given back.
class WaitingOwners {
 public:
  static WaitingOwners& instance() {
    static WaitingOwners waiting;
    return waiting;
  }

  // Queues `owners`; answers whether the caller must schedule the pending call that gives them
  // back (and tell `not_scheduled` if that failed).
  bool queue(void* const* owners, std::size_t count) {
    const std::lock_guard<std::mutex> lock(mutex_);
    forget_ended_interpreters();
    owners_.insert(owners_.end(), owners, owners + count);
    return !std::exchange(scheduled_, true);
  }
  void not_scheduled() {
    const std::lock_guard<std::mutex> lock(mutex_);
    scheduled_ = false;
  }
  // The owners to give back now, of the running interpreter; `from_pending_call` for the call
  // that was scheduled, which is no longer pending then.
  std::vector<void*> take(bool from_pending_call) {
    std::vector<void*> owners;
    const std::lock_guard<std::mutex> lock(mutex_);
    if (from_pending_call) scheduled_ = false;
    forget_ended_interpreters();
    owners.swap(owners_);
    return owners;
  }

 private:
  WaitingOwners() { pthread_atfork(&lock_for_fork, &unlock_after_fork, &unlock_in_child); }
  static void lock_for_fork() { instance().mutex_.lock(); }
  static void unlock_after_fork() { instance().mutex_.unlock(); }
  static void unlock_in_child() {
    instance().scheduled_ = false;
    instance().mutex_.unlock();
  }

  // With the lock held.
  void forget_ended_interpreters() {
    if (!queued_under_.has_ended()) return;
    queued_under_ = InterpreterRun::current();
    owners_.clear();
    scheduled_ = false;
  }

  std::mutex mutex_;
  std::vector<void*> owners_;
  bool scheduled_ = false;  // a pending call of the main thread will give them back
  InterpreterRun queued_under_ = InterpreterRun::current();
};

// With the GIL held. The finalizers that giving an owner back may run are Python code, where the
// finalizing interpreter may end the thread (NOTE [ Taking the GIL back ] in gil.h).
void give_back(void* owner) {
  park_if_ended([owner] { Py_DECREF(static_cast<PyObject*>(owner)); });
}

// With the GIL held.
void give_back_waiting_owners(bool from_pending_call = false) {
  for (void* const owner : WaitingOwners::instance().take(from_pending_call)) give_back(owner);
}

int give_back_when_scheduled(void*) {
  give_back_waiting_owners(/*from_pending_call=*/true);
  return 0;
}

// Without the GIL. The pending call is added outside the lock, which every fork waits for: adding
// it takes CPython's own locks, and none of them is to be waited for under this one.
void wait_for_the_gil(void* const* owners, std::size_t count) {
  WaitingOwners& waiting = WaitingOwners::instance();
  if (waiting.queue(owners, count) && Py_AddPendingCall(&give_back_when_scheduled, nullptr) != 0) {
    waiting.not_scheduled();
  }
}

// Given to every holder as its release function; runs with or without the GIL.
void release_python_owners(void* const* owners, std::size_t count) {
  // Once the interpreter has begun to finalize nothing is given back any more: its objects go
  // with it (NOTE [ Releasing without the GIL ] in python_owners.h).
  if (!Py_IsInitialized()) return;
  // The thread's attached state, not PyGILState_Check: once any sub-interpreter has been made
  // (even one refused to import this module), that check answers yes on every thread.
  if (PyThreadState_GetUnchecked() == nullptr) {
    wait_for_the_gil(owners, count);
    return;
  }
  give_back_waiting_owners();
  for (std::size_t i = 0; i < count; ++i) give_back(owners[i]);
}

// For the engine objects that hold owners through a `hold_owner` of their own.
template <class Holder>
void hold_through(Holder& holder, py::handle owner) {
  holder.hold_owner(owner.ptr(), &release_python_owners);
  owner.inc_ref();  // only once the holder has room for it
}

}  // namespace

void set_up_waiting_owners() { WaitingOwners::instance(); }

void hold_python_owner(autograd::HeldOwners& holder, py::handle owner) {
  holder.hold(owner.ptr(), &release_python_owners);
  owner.inc_ref();  // only once the holder has room for it
}

void hold_python_owner(autograd::Tape& tape, py::handle owner) { hold_through(tape, owner); }

void hold_python_owner(core::Loss& loss, py::handle owner) { hold_through(loss, owner); }

void hold_python_owner(core::Optimizer& optimizer, py::handle owner) {
  hold_through(optimizer, owner);
}

void hold_operand(autograd::Tape& tape, const autograd::Tensor& operand) {
  if (tape.in_pool(&operand)) return;
  // Every tensor that reaches a binding has a Python object; the cast finds it.
  const py::object owner = py::cast(&operand, py::return_value_policy::reference);
  hold_python_owner(tape, owner);
}

std::shared_ptr<autograd::Tape> current_tape_kept_alive() {
  return autograd::Tape::current()->shared_from_this();
}

TensorObject pool_tensor_reference(autograd::Tensor* tensor, autograd::Tape& tape) {
  TensorObject result(py::cast(tensor, py::return_value_policy::reference));
  const bool created_now = result.ref_count() == 1;
  if (created_now) {
    if (std::shared_ptr<autograd::Tape> owner = tape.weak_from_this().lock()) {
      py::detail::keep_alive_impl(result, py::cast(std::move(owner)));
    }
  }
  return result;
}

}  // namespace velquor::nn::bindings::python
