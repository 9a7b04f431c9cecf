#pragma once
// Lets a Python thread's current tape go when the interpreter lets go of the thread, while the
// thread still has its thread state and the GIL, so that the Python objects the tape holds are
// given back right there instead of waiting for the main thread (NOTE [ A thread's end ] in
// autograd/current_tape.h).
//
// Each thread that keeps a tape while it holds the GIL leaves an entry in its thread state's
// dictionary; CPython clears that dictionary with the thread state, in the thread itself, when
// the thread ends. A thread that takes its first tape without the GIL, or records again after
// its entry went (a finalizer run by the clearing), keeps what it has until its operating-system
// thread ends, and the owners then wait for the GIL (NOTE [ Releasing without the GIL ] in
// python_owners.h).

namespace velquor::nn::bindings::python {

// Call once, when the module is imported.
void end_thread_tapes_with_their_thread_states();

}  // namespace velquor::nn::bindings::python
