#pragma once
// `without_gil(body)`: runs `body` with the GIL released, for the calls that release it.
// `ScopedGil`: holds the GIL for a scope, for native code that may run without it and needs it.
// `call_python(function, arguments...)`: calls Python from native code; `ParkingObject`: what
// native code holds of Python objects meanwhile.
// `signal_poll()`: what a loop run without the GIL polls so that Ctrl-C can stop it.
//
// NOTE [ Taking the GIL back ]
// Once the interpreter is finalizing, CPython ends a daemon thread that asks for the GIL by
// unwinding its stack. That happens where native code takes the GIL back, and inside Python code
// that native code called, which now and then gives the GIL away and asks for it again. The
// unwind would run the cleanup of every native frame on its way without the GIL, and some of
// them need Python (the Python objects a trampoline holds, the arguments that the binding
// library's call frames converted and release); one that meets a noexcept frame aborts the
// process. So no such unwind passes an engine frame: each place where native code takes the GIL
// back (`ScopedGil`, the end of `without_gil`), calls Python (`call_python`) or lets go of a
// Python object whose release may run a finalizer (`ParkingObject`, the owners given back by
// python_owners.cpp) catches it right there, and parks the thread for good. It ends with the
// process, its frames untouched. Between such a place and the interpreter nothing holds what
// needs Python to be released. Anything that may run without the GIL and would need it does
// without (python_owners.h) instead of taking it.

// NOTE [ Signals during a native loop ]
// Python runs the handlers of the signals the process receives (Ctrl-C's SIGINT raises
// KeyboardInterrupt) in its main thread only, once that thread holds the GIL and asks. A loop
// run without the GIL asks through the poll of `signal_poll()`: at most once per poll interval it
// takes the GIL back, runs the handlers, lets the GIL go again, and stops the loop with what a
// handler raised. A daemon thread that the finalizing interpreter ends there is parked (NOTE
// [ Taking the GIL back ]). In any other thread than the main one no handler can run: the first
// check finds that out, and the loop never asks for the GIL again, so it does not wait for the
// GIL on another thread's account.

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/interruption_poll.h"

namespace velquor::nn::bindings::python {

// Where the finalizing interpreter ends the calling thread: it waits for the process to end, and
// is never unwound. See NOTE [ Taking the GIL back ].
[[noreturn]] inline void park_ended_thread() {
  for (;;) pause();
}

// Runs `step`, one call that may take the GIL or run Python code, and parks the thread if the
// finalizing interpreter ends it in there. `step` holds nothing with a destructor across the call.
// (It is left out of the sanitizers' checks: the unwind that ends a thread carries no object for
// its handler to bind, which the undefined-behaviour sanitizer reports as a reference bound to
// null, and it leaves the address sanitizer's marks of the frames it removed on the stack below,
// which the sanitizer's clean-up before parking would trip over.)
template <class Step>
[[gnu::no_sanitize("address", "undefined")]] auto park_if_ended(Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (abi::__forced_unwind&) {
    park_ended_thread();
  }
}

template <class Body>
auto without_gil(Body&& body) -> decltype(body()) {
  using Result = decltype(body());
  std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
  std::exception_ptr failure;
  PyThreadState* const thread_state = PyEval_SaveThread();
  try {
    // A thread that is being ended (a poll that took the GIL back) never comes back to Python.
    park_if_ended([&] {
      if constexpr (std::is_void_v<Result>) {
        body();
      } else {
        result.emplace(body());
      }
    });
  } catch (...) {
    failure = std::current_exception();
  }
  park_if_ended([thread_state] { PyEval_RestoreThread(thread_state); });
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

// Takes the GIL for its scope where the thread does not hold it already (re-entrant, as
// pybind11::gil_scoped_acquire, which it uses).
class ScopedGil {
 public:
  ScopedGil() {
    park_if_ended([this] { gil_.emplace(); });
  }

 private:
  std::optional<pybind11::gil_scoped_acquire> gil_;
};

// A reference that native code holds to a Python object it made or looked up for a call into
// Python. Letting it go, which may run a finalizer in Python, parks the thread if the finalizing
// interpreter ends it there (a destructor is no place to be unwound from). Release it with the
// GIL held.
class ParkingObject : public pybind11::object {
 public:
  explicit ParkingObject(pybind11::object object) : pybind11::object(std::move(object)) {}
  ParkingObject(const ParkingObject&) = delete;
  ParkingObject& operator=(const ParkingObject&) = delete;
  ~ParkingObject() {
    park_if_ended([this] { release().dec_ref(); });
  }
};

// Calls `function` with the positional `arguments` (handles) and returns its result, with the GIL
// held. Throws pybind11::error_already_set with what the call raised.
template <class... Arguments>
ParkingObject call_python(pybind11::handle function, const Arguments&... arguments) {
  // The slot in front of the arguments lets the callee prepend a bound method's self in place.
  PyObject* slots[] = {nullptr, arguments.ptr()...};
  PyObject* const result = park_if_ended([&] {
    return PyObject_Vectorcall(function.ptr(), slots + 1,
                               sizeof...(Arguments) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  });
  if (result == nullptr) throw pybind11::error_already_set();
  return ParkingObject(pybind11::reinterpret_steal<pybind11::object>(result));
}

// The check that a loop run without the GIL polls (see NOTE [ Signals during a native loop ]):
// takes the GIL back, runs the handlers of the signals received since the last check and throws
// what one of them raised. Its first call finds out whether the loop runs in the main thread; in
// any other it never takes the GIL again.
class SignalHandlerCheck {
 public:
  void operator()() {
    if (!handlers_may_run_) return;
    const ScopedGil gil;
    if (!thread_known_) {
      thread_known_ = true;
      const pybind11::object main_thread =
          pybind11::module_::import("threading").attr("main_thread")();
      handlers_may_run_ =
          main_thread.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
      if (!handlers_may_run_) return;
    }
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
  }

 private:
  bool thread_known_ = false;
  bool handlers_may_run_ = true;
};

// The poll for a loop about to run without the GIL.
inline core::InterruptionPoll signal_poll() { return core::InterruptionPoll(SignalHandlerCheck()); }

}  // namespace velquor::nn::bindings::python
