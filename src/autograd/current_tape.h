#pragma once
// The calling thread's current tape, and the two guards that change it for a scope.
//
// Producers of operations (Tensor operators, layer forwards) and the backward entry points all
// work on `Tape::current()`. A thread starts without a current tape; the first call of
// `Tape::current()` creates the thread's default recording tape. `Tape::set_current` replaces the
// pointer without remembering the previous tape.

#include "autograd/tape.h"

namespace velquor::nn::autograd {

// NOTE [ Current tape ownership ]
// A tape must never be destroyed while it is some thread's current tape. So the thread keeps the
// tape that `set_current` made current (when it is shared) and the default tape that `current()`
// made, until another tape replaces it or the thread ends. The tape that stops being current is
// let go only once its successor is current, so that nothing its destruction runs can record on
// it. A default tape is therefore freed when its thread ends, unless something else shares it.
// `CurrentTapeGuard` takes no ownership: its caller keeps the guarded tape alive.

// NOTE [ A thread's end ]
// What a thread keeps as current goes with its thread-local state, at the very end of the
// operating-system thread. A host that runs the thread (the Python interpreter) has let go of it
// before that, so what the tape then gives back to the host (held owners) waits for the host's
// next chance, which may be long in coming. A host that can tell when it lets go of one of its
// threads sets a ThreadEndArranger: the first time a thread keeps a tape as current, the arranger
// is asked to have `end_thread_tape()` called in that thread at that moment, and answers whether
// it could. If not, it is asked again with the thread's next tape; once it could, never again in
// that thread, so after `end_thread_tape()` the thread keeps what it is given later until its
// operating-system thread ends, as without a host.

// Arranges for `end_thread_tape()` to be called in the calling thread when its host lets go of
// it; returns whether it could. See NOTE [ A thread's end ].
using ThreadEndArranger = bool (*)() noexcept;
// Sets the arranger for every thread (null for none).
void arrange_thread_ends(ThreadEndArranger arranger) noexcept;
// Lets go of what the calling thread keeps as current, as the end of the thread would; the thread
// is left without a current tape. For the host's end of a thread, with no guard in scope.
void end_thread_tape() noexcept;

// Makes a tape current for a scope and then puts back what was current before (possibly none),
// also on an exception. `tape` must not be null and must outlive the guard. If the remembered tape
// was owned as current (NOTE [ Current tape ownership ]) and lost that ownership inside the scope,
// it may be gone: the thread is then left without a current tape instead.
class CurrentTapeGuard {
 public:
  explicit CurrentTapeGuard(Tape* tape) noexcept;
  CurrentTapeGuard(const CurrentTapeGuard&) = delete;
  CurrentTapeGuard& operator=(const CurrentTapeGuard&) = delete;
  ~CurrentTapeGuard();

 private:
  Tape* previous_;
  bool previous_owned_;
};

// Turns recording off on the tape that is current when `enter` runs and gives it back its flag
// on `exit`. Acts on whichever tape is current at each call; never creates a tape.
class NoGradGuard {
 public:
  void enter() noexcept;
  void exit() noexcept;

 private:
  bool prev_record_ops_ = true;
};

}  // namespace velquor::nn::autograd
