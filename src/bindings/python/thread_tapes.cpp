#include "bindings/python/thread_tapes.h"

#include <Python.h>

#include "autograd/current_tape.h"

namespace velquor::nn::bindings::python {
namespace {

constexpr const char* kEntryName = "velquor.nn.thread_tape";

// Its address tells the threads apart.
thread_local const char this_thread = 0;

// The destructor of a thread's entry. The finalizing interpreter clears every thread's state from
// its own thread, and a forked child clears those of the threads it did not inherit: only the
// thread that made the entry, while the interpreter runs, lets its tape go.
void on_thread_state_cleared(PyObject* entry) {
  if (Py_IsFinalizing()) return;
  if (PyCapsule_GetPointer(entry, kEntryName) != &this_thread) return;
  autograd::end_thread_tape();
}

bool arrange_with_thread_state() noexcept {
  if (PyThreadState_GetUnchecked() == nullptr) return false;  // not while the GIL is let go
  PyObject* const raised = PyErr_GetRaisedException();
  bool arranged = false;
  if (PyObject* const dict = PyThreadState_GetDict()) {
    // The destructor is set only once the entry is in: a failed insertion must not end the tape.
    PyObject* const entry =
        PyCapsule_New(const_cast<char*>(&this_thread), kEntryName, nullptr);
    if (entry != nullptr) {
      arranged = PyDict_SetItemString(dict, kEntryName, entry) == 0 &&
                 PyCapsule_SetDestructor(entry, &on_thread_state_cleared) == 0;
      Py_DECREF(entry);
    }
  }
  PyErr_Clear();  // a failure here only leaves the tape to the thread's end
  PyErr_SetRaisedException(raised);
  return arranged;
}

}  // namespace

void end_thread_tapes_with_their_thread_states() {
  autograd::arrange_thread_ends(&arrange_with_thread_state);
}

}  // namespace velquor::nn::bindings::python
