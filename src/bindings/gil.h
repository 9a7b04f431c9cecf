#pragma once
// `without_gil(body)`: runs `body` with the GIL released, for the calls that release it.
// `signal_poll()`: what a loop run that way polls so that Ctrl-C can stop it.
//
// NOTE [ Taking the GIL back ]
// Once the interpreter is finalizing, CPython ends a daemon thread that asks for the GIL by
// unwinding its stack. An unwind that meets a destructor or another noexcept frame aborts the
// whole process, so the GIL is taken back in ordinary code, never in a destructor, and that
// unwind is let through wherever the engine catches exceptions. The same goes for anything that
// may run without the GIL and would need it: it does without (python_owners.h) instead of taking it.

// NOTE [ Signals during a native loop ]
// Python runs the handlers of the signals the process receives (Ctrl-C's SIGINT raises
// KeyboardInterrupt) in its main thread only, once that thread holds the GIL and asks. A loop
// run without the GIL asks through the poll of `signal_poll()`: at most once per poll interval it
// takes the GIL back, runs the handlers, lets the GIL go again, and stops the loop with what a
// handler raised. A daemon thread that the finalizing interpreter ends there unwinds through the
// loop, whose destructors need no Python. In any other thread than the main one no handler can
// run: the first check finds that out, and the loop never asks for the GIL again, so it does not
// wait for the GIL on another thread's account.

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/interruption_poll.h"

namespace velquor::nn::bindings {

template <class Body>
auto without_gil(Body&& body) -> decltype(body()) {
  using Result = decltype(body());
  std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
  std::exception_ptr failure;
  PyThreadState* const thread_state = PyEval_SaveThread();
  try {
    if constexpr (std::is_void_v<Result>) {
      body();
    } else {
      result.emplace(body());
    }
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: it never comes back to Python
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(thread_state);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

// The check that a loop run without the GIL polls (see NOTE [ Signals during a native loop ]):
// takes the GIL back, runs the handlers of the signals received since the last check and throws
// what one of them raised. Its first call finds out whether the loop runs in the main thread; in
// any other it never takes the GIL again.
class SignalHandlerCheck {
 public:
  void operator()() {
    if (!handlers_may_run_) return;
    const pybind11::gil_scoped_acquire gil;  // in ordinary code, see NOTE [ Taking the GIL back ]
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

}  // namespace velquor::nn::bindings
