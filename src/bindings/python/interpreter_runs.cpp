#include "bindings/python/interpreter_runs.h"

#include <Python.h>

#include <stdexcept>

#include "autograd/current_tape.h"

namespace velquor::nn::bindings::python {

bool InterpreterRuns::one_runs() { return Py_IsInitialized() != 0 && Py_IsFinalizing() == 0; }

void InterpreterRuns::count_the_end_of_this_one() {
  if (counted_for_.is_current()) return;
  if (Py_AtExit(&count_an_end) != 0) {
    throw std::runtime_error("cannot arrange to be told when the interpreter finalizes");
  }
  counted_for_ = InterpreterRun::current();
}

void InterpreterRuns::count_an_end() {
  // The finalizing thread goes on under the next interpreter: what its tape holds belongs to this
  // one. Letting it go now gives nothing back (NOTE [ Releasing without the GIL ]).
  autograd::end_thread_tape();
  ended_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace velquor::nn::bindings::python
