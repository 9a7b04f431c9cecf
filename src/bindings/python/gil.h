#pragma once
// `without_gil(body)`: runs `body` with the GIL released, for the calls that release it.
// `ScopedGil`: holds the GIL for a scope, for native code that may run without it and needs it.
// `call_python(function, arguments...)`, `python_attribute(object, name)`,
// `python_override(native, name)`: run Python code from native code; `ParkingObject`: what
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
// process. So no such unwind passes an engine frame: each place where native code runs Python
// code (`call_python`, `python_attribute`, `python_override`, and the argument conversions that
// may call Python methods of the argument: parked_conversions.h, array_argument.h) or lets go of
// a Python object whose release may run a finalizer (`ParkingObject`, the owners given back by
// python_owners.cpp) catches it right there, and parks the thread for good. It ends with the
// process, its frames untouched. Between such a place and the interpreter nothing holds what
// needs Python to be released. Anything that may run without the GIL and would need it does without
// (python_owners.h) instead of taking it.
//
// The GIL is taken back one way: the thread state that `without_gil` saved is restored
// (PyEval_RestoreThread), by `without_gil` itself and by a `ScopedGil` in its body; only a thread
// that has no saved state and none attached (one that native code started) gets one through the
// binding library's acquire. Before either, a thread that finds the interpreter finalizing parks
// without touching any thread state: finalization deletes the states of the threads it ends and
// the key under which CPython finds a thread's state, and a new state made then aborts the
// process. The one thread that goes on is the one that finalizes, which may still run engine
// calls (finalizers that predict): it held the GIL when it let it go, which no other thread can
// once finalization has begun. A thread that let the GIL go under an interpreter that has
// finalized since stays parked also once a new one runs (NOTE [ Interpreters of one process ] in
// interpreter_runs.h); so does a thread without a saved state that took the GIL through the
// binding library's acquire under such an interpreter.
// The check is a step of its own before the restore or the acquire, and a thread may be held up
// between the two. If the interpreter begins to finalize meanwhile, the thread meets what CPython
// does then: the restore ends it, as it ends a daemon thread of its own that comes back from a
// blocking call then, and park_if_ended parks it; the acquire makes a new state, which aborts the
// process. A thread held up there through the whole finalization and the next interpreter's
// initialization would restore a state that the finalization deleted, or take the next
// interpreter's GIL for objects of the first. No step of the engine's can close this: a thread
// can be held up after the last mark the engine makes and before CPython's own test in taking the
// GIL, and of the hooks that finalization offers, where it could wait for such threads, the atexit
// handlers run before it starts (when handlers run after them may still need these threads to
// come back) and the Py_AtExit callbacks after the states are gone.

// NOTE [ Signals during a native loop ]
// Python runs the handlers of the signals the process receives (Ctrl-C's SIGINT raises
// KeyboardInterrupt) in its main thread only, once that thread holds the GIL and asks. A loop
// run without the GIL asks through the poll of `signal_poll()`: at most once per poll interval it
// takes the GIL back, runs the handlers, lets the GIL go again, and stops the loop with what a
// handler raised. A file call's wait for a lease asks through the same check, between its tries
// (file_calls.h). A daemon thread that the finalizing interpreter ends there is parked (NOTE
// [ Taking the GIL back ]). In any other thread than the main one no handler can run: the first
// check finds that out, and the loop never asks for the GIL again, so it does not wait for the
// GIL on another thread's account. Its checks then only look whether the interpreter is
// finalizing or has ended, without the GIL, and park the thread if so: a loop that the finalizing
// interpreter would never end otherwise stops within one poll interval, also where an embedding
// host goes on running after finalization or starts a new interpreter.

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "bindings/python/interpreter_runs.h"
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

// The thread state that `without_gil` saved on this thread, innermost first.
class ReleasedGil {
 public:
  ReleasedGil()
      : by_finalizer_(!InterpreterRuns::one_runs()),
        under_(InterpreterRun::current()),
        state_(PyEval_SaveThread()),
        enclosing_(innermost_) {
    innermost_ = this;
  }
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;
  ~ReleasedGil() { innermost_ = enclosing_; }

  // The innermost release of the calling thread, or null.
  static ReleasedGil* innermost() { return innermost_; }

  // Parks the calling thread if the interpreter it last held the GIL under has ended, or is
  // finalizing and ends it (any thread with no release made by the finalizing thread itself).
  // Needs no GIL.
  static void park_if_interpreter_ended() {
    const ReleasedGil* const released = innermost_;
    const InterpreterRun under = released != nullptr ? released->under_ : acquired_under_;
    const bool by_finalizer = released != nullptr && released->by_finalizer_;
    if (under.has_ended() || (!by_finalizer && !InterpreterRuns::one_runs())) {
      park_ended_thread();
    }
  }

  // Notes that a thread without a saved state took the GIL through the binding library's
  // acquire, under the interpreter that runs now.
  static void note_acquired() { acquired_under_ = InterpreterRun::current(); }

  // Takes the GIL back with the saved state, or parks.
  void restore() const {
    park_if_interpreter_ended();
    park_if_ended([this] { PyEval_RestoreThread(state_); });
  }

 private:
  static inline thread_local ReleasedGil* innermost_ = nullptr;
  // The run under which this thread last acquired the GIL without a saved state, if it did.
  static inline thread_local InterpreterRun acquired_under_;

  const bool by_finalizer_;  // let go by the finalizing thread, which may take it back
  const InterpreterRun under_;  // the run it was let go under
  PyThreadState* const state_;
  ReleasedGil* const enclosing_;
};

template <class Body>
auto without_gil(Body&& body) -> decltype(body()) {
  using Result = decltype(body());
  std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
  std::exception_ptr failure;
  {
    const ReleasedGil released;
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
    released.restore();
  }
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

// Takes the GIL for its scope where the thread does not hold it already (re-entrant), as NOTE
// [ Taking the GIL back ] says.
class ScopedGil {
 public:
  ScopedGil() {
    if (PyThreadState_GetUnchecked() != nullptr) return;
    restored_ = ReleasedGil::innermost();
    if (restored_ != nullptr) {
      restored_->restore();
      return;
    }
    ReleasedGil::park_if_interpreter_ended();
    park_if_ended([this] { acquired_.emplace(); });
    ReleasedGil::note_acquired();
  }
  ScopedGil(const ScopedGil&) = delete;
  ScopedGil& operator=(const ScopedGil&) = delete;
  ~ScopedGil() {
    if (restored_ != nullptr) PyEval_SaveThread();
  }

 private:
  const ReleasedGil* restored_ = nullptr;
  std::optional<pybind11::gil_scoped_acquire> acquired_;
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

// Takes the new reference that a Python call returned (null with a Python error set).
inline ParkingObject python_result(PyObject* result) {
  if (result == nullptr) throw pybind11::error_already_set();
  return ParkingObject(pybind11::reinterpret_steal<pybind11::object>(result));
}

// Calls `function` with the positional `arguments` (handles) and returns its result, with the GIL
// held. Throws pybind11::error_already_set with what the call raised.
template <class... Arguments>
ParkingObject call_python(pybind11::handle function, const Arguments&... arguments) {
  // The slot in front of the arguments lets the callee prepend a bound method's self in place.
  PyObject* slots[] = {nullptr, arguments.ptr()...};
  return python_result(park_if_ended([&] {
    return PyObject_Vectorcall(function.ptr(), slots + 1,
                               sizeof...(Arguments) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  }));
}

// Attribute `name` of `object` (which a Python `__getattribute__` may compute), with the GIL
// held. Throws pybind11::error_already_set with what the lookup raised.
inline ParkingObject python_attribute(pybind11::handle object, const char* name) {
  return python_result(park_if_ended([&] { return PyObject_GetAttrString(object.ptr(), name); }));
}

// The binding library's lookup of the Python override `name` of `native`'s Python object (None
// where there is none to call), with the GIL held. The lookup reads the attribute, which may run
// Python code; it holds nothing with a destructor meanwhile.
template <class Native>
ParkingObject python_override(const Native* native, const char* name) {
  return ParkingObject(park_if_ended([&] { return pybind11::get_override(native, name); }));
}

// The check that a loop run without the GIL polls (see NOTE [ Signals during a native loop ]):
// takes the GIL back, runs the handlers of the signals received since the last check and throws
// what one of them raised. Its first call finds out whether the loop runs in the main thread; in
// any other it never takes the GIL again.
class SignalHandlerCheck {
 public:
  void operator()() {
    if (!handlers_may_run_) {
      ReleasedGil::park_if_interpreter_ended();
      return;
    }
    const ScopedGil gil;
    if (!thread_known_) {
      thread_known_ = true;
      handlers_may_run_ = runs_in_main_thread();
      if (!handlers_may_run_) return;
    }
    if (park_if_ended([] { return PyErr_CheckSignals(); }) != 0) {
      throw pybind11::error_already_set();
    }
  }

 private:
  // With the GIL held.
  static bool runs_in_main_thread() {
    const ParkingObject threading =
        python_result(park_if_ended([] { return PyImport_ImportModule("threading"); }));
    const ParkingObject main_thread = call_python(python_attribute(threading, "main_thread"));
    const ParkingObject ident = python_attribute(main_thread, "ident");
    return ident.cast<unsigned long>() == PyThread_get_thread_ident();
  }

  bool thread_known_ = false;
  bool handlers_may_run_ = true;
};

// The poll for a loop about to run without the GIL.
inline core::InterruptionPoll signal_poll() { return core::InterruptionPoll(SignalHandlerCheck()); }

}  // namespace velquor::nn::bindings::python
