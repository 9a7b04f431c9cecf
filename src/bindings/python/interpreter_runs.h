#pragma once
// `InterpreterRun`: a stamp of the interpreter run under which something happened (a thread let
// the GIL go, NumPy's API was looked up, owners were queued), which tells later whether that run
// goes on or has ended. `InterpreterRuns`: what the process knows of its interpreters, and the
// counting of their ends that the stamps compare with.
//
// NOTE [ Interpreters of one process ]
// An embedding host may finalize the interpreter and initialize a new one in the same process
// (Py_FinalizeEx, then Py_Initialize). What belonged to the first (the thread states its threads
// saved, its Python objects) is freed with it, and Py_IsFinalizing() is false again once the
// second runs. So the finalizations of the process are counted, at the very end of each (a
// Py_AtExit callback, which each finalization runs once and then forgets: the module arranges it
// again at its import into each new interpreter); a run lasts from the end of one finalization
// (or the start of the process) to the end of the next. A thread that let the GIL go under a run
// that has ended never takes it back (gil.h). From the start of a finalization to the end of the
// next initialization Py_IsInitialized() is false, so together with the count the check of gil.h
// answers rightly at every moment whether a thread's interpreter runs. It is a check made before
// the GIL is taken back, though, not one step with it: what holds in between is NOTE [ Taking the
// GIL back ] in gil.h.

#include <atomic>
#include <cstdint>

namespace velquor::nn::bindings::python {

// Made by default, it is of no run: one that neither goes on nor ends. Needs no GIL.
class InterpreterRun {
 public:
  InterpreterRun() = default;

  // The run that goes on now (from the end of a finalization on, the next interpreter's).
  static InterpreterRun current();
  bool is_current() const;
  bool has_ended() const;

 private:
  explicit InterpreterRun(std::uint64_t ended_before) : ended_before_(ended_before) {}

  static constexpr std::uint64_t kNoRun = ~std::uint64_t{0};  // never a count of ends

  std::uint64_t ended_before_ = kNoRun;  // how many interpreters had ended when it was stamped
};

class InterpreterRuns {
 public:
  // Whether an interpreter runs now: initialized, and not finalizing. Needs no GIL.
  static bool one_runs();
  // Has the end of the running interpreter's finalization counted; at each import of the module,
  // with the GIL held (once per interpreter is enough). Throws std::runtime_error where CPython
  // has no room for the callback.
  static void count_the_end_of_this_one();

 private:
  friend class InterpreterRun;

  // How many interpreters of this process have finalized.
  static std::uint64_t ended() { return ended_.load(std::memory_order_acquire); }
  static void count_an_end();

  static inline std::atomic<std::uint64_t> ended_{0};
  static inline InterpreterRun counted_for_;  // guarded by the GIL
};

inline InterpreterRun InterpreterRun::current() { return InterpreterRun(InterpreterRuns::ended()); }

inline bool InterpreterRun::is_current() const { return ended_before_ == InterpreterRuns::ended(); }

inline bool InterpreterRun::has_ended() const { return ended_before_ != kNoRun && !is_current(); }

}  // namespace velquor::nn::bindings::python
