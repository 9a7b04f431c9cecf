#include "bindings/python/python_owners.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "bindings/python/gil.h"
#include "core/loss.h"
#include "core/optimizer.h"

namespace py = pybind11;

namespace velquor::nn::bindings::python {
namespace {

// Owners released without the GIL, waiting to be given back. See NOTE [ Releasing without the GIL ].
struct WaitingOwners {
  std::mutex mutex;
  std::vector<void*> owners;
  bool scheduled = false;  // a pending call of the main thread will give them back
};

WaitingOwners& waiting_owners() {
  static WaitingOwners waiting;
  return waiting;
}

// With the GIL held. The finalizers that giving an owner back may run are Python code, where the
// finalizing interpreter may end the thread (NOTE [ Taking the GIL back ] in gil.h).
void give_back(void* owner) {
  park_if_ended([owner] { Py_DECREF(static_cast<PyObject*>(owner)); });
}

// With the GIL held.
void give_back_waiting_owners() {
  std::vector<void*> owners;
  {
    WaitingOwners& waiting = waiting_owners();
    const std::lock_guard<std::mutex> lock(waiting.mutex);
    if (waiting.owners.empty()) return;
    owners.swap(waiting.owners);
  }
  for (void* const owner : owners) give_back(owner);
}

int give_back_when_scheduled(void*) {
  {
    WaitingOwners& waiting = waiting_owners();
    const std::lock_guard<std::mutex> lock(waiting.mutex);
    waiting.scheduled = false;
  }
  give_back_waiting_owners();
  return 0;
}

void wait_for_the_gil(void* const* owners, std::size_t count) {
  WaitingOwners& waiting = waiting_owners();
  const std::lock_guard<std::mutex> lock(waiting.mutex);
  waiting.owners.insert(waiting.owners.end(), owners, owners + count);
  if (!waiting.scheduled) waiting.scheduled = Py_AddPendingCall(&give_back_when_scheduled, nullptr) == 0;
}

// Given to every holder as its release function; runs with or without the GIL.
void release_python_owners(void* const* owners, std::size_t count) {
  // After interpreter shutdown nothing can be given back any more; the process is ending.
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
