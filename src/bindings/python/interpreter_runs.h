#pragma once
// `InterpreterRuns`: tells a thread that let the GIL go whether the interpreter it let it go under
// is the one that runs now.
//
// NOTE [ Interpreters of one process ]
// An embedding host may finalize the interpreter and initialize a new one in the same process
// (Py_FinalizeEx, then Py_Initialize). What belonged to the first (the thread states its threads
// saved, its Python objects) is freed with it, and Py_IsFinalizing() is false again once the
// second runs. So the finalizations of the process are counted, at the very end of each (a
// Py_AtExit callback, which each finalization runs once and then forgets: the module arranges it
// again at its import into each new interpreter), and a thread that let the GIL go under an
// earlier count never takes it back (gil.h). From the start of a finalization to the end of the
// next initialization Py_IsInitialized() is false, so together with the count no moment is left
// in which a thread of the first interpreter would find one running.

#include <atomic>
#include <cstdint>

namespace velquor::nn::bindings::python {

class InterpreterRuns {
 public:
  // How many interpreters of this process have finalized. Needs no GIL.
  static std::uint64_t ended() { return ended_.load(std::memory_order_acquire); }
  // Whether an interpreter runs now: initialized, and not finalizing. Needs no GIL.
  static bool one_runs();
  // Has the end of the running interpreter's finalization counted; at each import of the module,
  // with the GIL held (once per interpreter is enough). Throws std::runtime_error where CPython
  // has no room for the callback.
  static void count_the_end_of_this_one();

 private:
  static void count_an_end();

  static inline std::atomic<std::uint64_t> ended_{0};
  static inline std::uint64_t counted_for_ = ~std::uint64_t{0};  // guarded by the GIL
};

}  // namespace velquor::nn::bindings::python
