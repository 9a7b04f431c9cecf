#include "autograd/current_tape.h"

#include <memory>
#include <stdexcept>

namespace velquor::nn::autograd {
namespace {

thread_local Tape* current_tape = nullptr;

}  // namespace

Tape* Tape::current() {
  if (current_tape == nullptr) {
    // Deliberately never freed: pool tensors of a default tape may be referenced from anywhere,
    // also after its thread has ended.
    current_tape = std::make_unique<Tape>(true).release();
  }
  return current_tape;
}

void Tape::set_current(Tape* tape) noexcept { current_tape = tape; }

CurrentTapeGuard::CurrentTapeGuard(Tape* tape) noexcept : previous_(current_tape) {
  current_tape = tape;
}

CurrentTapeGuard::~CurrentTapeGuard() { current_tape = previous_; }

void NoGradGuard::enter() noexcept {
  if (current_tape == nullptr) return;
  prev_record_ops_ = current_tape->record_ops();
  current_tape->set_record_ops(false);
}

void NoGradGuard::exit() noexcept {
  if (current_tape != nullptr) current_tape->set_record_ops(prev_record_ops_);
}

void Tensor::backward(bool retain_graph) {
  if (!requires_grad) {
    throw std::runtime_error("Cannot call backward() on a tensor that does not require grad.");
  }
  Tape* const tape = Tape::current();
  grad.fill(1.0f);
  tape->backward();
  if (!retain_graph) tape->reset();
}

}  // namespace velquor::nn::autograd
