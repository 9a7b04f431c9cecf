/*
 * Keeps each thread's current tape in thread-local state, with a shared owner that holds it alive
 * while it is current. Tape::current makes a default tape on first use, set_current swaps in
 * another tape and its owner, and CurrentTapeGuard swaps only the raw pointer for a scope. Owner
 * changes go through replace, which drops the old owner after the new tape is current and, on the
 * first owned tape, asks the host's arranger to end the thread's state early.
 */
#include "autograd/current_tape.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <utility>

namespace velquor::nn::autograd {
namespace {

std::atomic<ThreadEndArranger> thread_end_arranger{nullptr};

// See NOTE [ Current tape ownership ] and NOTE [ A thread's end ].
struct ThreadCurrentTape {
  Tape* tape = nullptr;
  std::shared_ptr<Tape> owner;  // `tape` when it is shared, or nothing
  bool end_arranged = false;  // for good: see NOTE [ A thread's end ]

  // Makes `next` current, owned by `next_owner`; the old owner goes only afterwards.
  void replace(Tape* next, std::shared_ptr<Tape> next_owner) noexcept {
    tape = next;
    // `previous` holds the old owner until replace returns, so the old tape's destructor runs with
    // `tape` already pointing at its successor.
    const std::shared_ptr<Tape> previous = std::exchange(owner, std::move(next_owner));
    if (owner != nullptr && !end_arranged) arrange_end();
  }

  void arrange_end() noexcept {
    const ThreadEndArranger arranger = thread_end_arranger.load(std::memory_order_acquire);
    end_arranged = arranger != nullptr && arranger();
  }

  ~ThreadCurrentTape() { replace(nullptr, nullptr); }
};

thread_local ThreadCurrentTape current_tape;

}  // namespace

Tape* Tape::current() {
  if (current_tape.tape == nullptr) {
    auto fresh = std::make_shared<Tape>(true);
    Tape* const tape = fresh.get();
    current_tape.replace(tape, std::move(fresh));
  }
  return current_tape.tape;
}

void Tape::set_current(Tape* tape) noexcept {
  // weak_from_this().lock() is empty for a tape that no shared_ptr owns, which then becomes
  // current without being kept.
  current_tape.replace(tape, tape != nullptr ? tape->weak_from_this().lock() : nullptr);
}

void arrange_thread_ends(ThreadEndArranger arranger) noexcept {
  thread_end_arranger.store(arranger, std::memory_order_release);
}

void end_thread_tape() noexcept { current_tape.replace(nullptr, nullptr); }

CurrentTapeGuard::CurrentTapeGuard(Tape* tape) noexcept
    : previous_(current_tape.tape),
      previous_owned_(previous_ != nullptr && current_tape.owner.get() == previous_) {
  current_tape.tape = tape;
}

CurrentTapeGuard::~CurrentTapeGuard() {
  // An owned tape whose owner changed inside the scope may already be freed, so the thread is left
  // with no current tape rather than a dangling pointer.
  const bool still_alive = !previous_owned_ || current_tape.owner.get() == previous_;
  current_tape.tape = still_alive ? previous_ : nullptr;
}

void NoGradGuard::enter() noexcept {
  Tape* const tape = current_tape.tape;
  if (tape == nullptr) return;
  prev_record_ops_ = tape->record_ops();
  tape->set_record_ops(false);
}

void NoGradGuard::exit() noexcept {
  if (Tape* const tape = current_tape.tape) tape->set_record_ops(prev_record_ops_);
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
