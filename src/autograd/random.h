#pragma once
// The engine's random sources.
//
// The shared engine is one process-wide Mersenne Twister, created on first use from one value
// of the system's random device; weight initialisation and the data loader's shuffle draw from
// it. A `SharedRngLock` is the only way to reach it: it holds the engine for one whole batch of
// draws (one shuffle, one layer's initialisation), so that threads drawing at once take turns
// instead of racing on its state. A seeded sequence in one thread is therefore what it always
// was; threads drawing at once get draws whose split between them depends on timing.
//
// Dropout draws 15-bit values from `thread_rand()`, a per-thread generator with the semantics of
// the C library's rand/srand (the classic linear congruential generator), so that seeding it
// makes the masks of the seeding thread repeatable. `set_seed` reseeds both.

#include <mutex>
#include <random>

namespace velquor::nn::autograd {

// Exclusive use of the shared engine for its lifetime (it blocks while another thread holds
// one). Hold it around a whole batch of draws, not per draw, and do nothing else under it: no
// Python code, no other lock. Holds are not reentrant. A fork while another thread holds the
// engine waits for the hold to end, so that a child never inherits a held engine.
class SharedRngLock {
 public:
  SharedRngLock();
  SharedRngLock(const SharedRngLock&) = delete;
  SharedRngLock& operator=(const SharedRngLock&) = delete;

  std::mt19937& engine() const noexcept { return engine_; }

 private:
  std::unique_lock<std::mutex> hold_;
  std::mt19937& engine_;
};

// The largest value `thread_rand` returns.
inline constexpr int kThreadRandMax = 32767;

// Reseeds the calling thread's generator; a thread that never seeds behaves as if seeded with 1.
void thread_srand(unsigned int seed) noexcept;
// The calling thread's next value in [0, kThreadRandMax].
int thread_rand() noexcept;

// Reseeds the shared engine with `seed` (creating it first if needed), under a hold, and the
// calling thread's `thread_rand` generator.
void set_seed(unsigned int seed);

}  // namespace velquor::nn::autograd
