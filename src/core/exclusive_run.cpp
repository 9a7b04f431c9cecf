/*
 * Grants each ExclusiveRun to one Hold at a time by storing the current fork generation in its
 * atomic word. Any other stored value, kFree or an earlier generation, counts as free. Each thread
 * chains its live Holds through innermost_hold, so that the child's fork handler can move the
 * forking thread's claims into the new generation.
 */
#include "core/exclusive_run.h"

#include <pthread.h>

#include <stdexcept>

namespace velquor::nn::core {
namespace {

// This process's fork generation: one more than its parent's. Changed only in a child's fork
// handler, where no other thread runs.
std::atomic<std::uint64_t> fork_generation{1};

thread_local ExclusiveRun::Hold* innermost_hold = nullptr;

}  // namespace

const bool ExclusiveRun::fork_handler_installed_ =
    ::pthread_atfork(nullptr, nullptr, &ExclusiveRun::keep_forking_thread_holds) == 0;

ExclusiveRun::Hold::Hold(ExclusiveRun& run, const char* refusal)
    : run_(run), enclosing_(innermost_hold) {
  const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
  std::uint64_t seen = run_.held_in_.load(std::memory_order_acquire);
  // A failed compare-exchange reloads seen, so the loop throws once the current generation is
  // stored and otherwise retries.
  do {
    if (seen == generation) throw std::runtime_error(refusal);
  } while (!run_.held_in_.compare_exchange_weak(seen, generation, std::memory_order_acq_rel));
  innermost_hold = this;
}

ExclusiveRun::Hold::~Hold() {
  innermost_hold = enclosing_;
  // The release store pairs with the acquire loads of the next Hold, which then sees the finished
  // call's writes.
  run_.held_in_.store(kFree, std::memory_order_release);
}

void ExclusiveRun::keep_forking_thread_holds() noexcept {
  const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed) + 1;
  fork_generation.store(generation, std::memory_order_relaxed);
  for (const Hold* hold = innermost_hold; hold != nullptr; hold = hold->enclosing_) {
    hold->run_.held_in_.store(generation, std::memory_order_relaxed);
  }
}

}  // namespace velquor::nn::core
