#pragma once
// The calling thread's current tape, and the two guards that change it for a scope.
//
// Producers of operations (Tensor operators, layer forwards) and the backward entry points all
// work on `Tape::current()`. A thread starts without a current tape; the first call of
// `Tape::current()` creates the thread's default recording tape, which is never freed.
// `Tape::set_current` replaces the pointer without remembering the previous tape.

#include "autograd/tape.h"

namespace velquor::nn::autograd {

// Makes a tape current for a scope and puts back, also on an exception, whatever was current
// before (possibly none).
class CurrentTapeGuard {
 public:
  explicit CurrentTapeGuard(Tape* tape) noexcept;
  CurrentTapeGuard(const CurrentTapeGuard&) = delete;
  CurrentTapeGuard& operator=(const CurrentTapeGuard&) = delete;
  ~CurrentTapeGuard();

 private:
  Tape* previous_;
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
