#pragma once
// The engine's random sources.
//
// `shared_rng()` is one process-wide Mersenne Twister, created on first use from one value of
// the system's random device; weight initialisation and the data loader's shuffle draw from it.
// Dropout draws 15-bit values from `thread_rand()`, a per-thread generator with the semantics of
// the C library's rand/srand (the classic linear congruential generator), so that seeding it
// makes the masks of the seeding thread repeatable. `set_seed` reseeds both. No locks: sequences
// are reproducible while one thread at a time uses the shared engine.

#include <random>

namespace velquor::nn::autograd {

std::mt19937& shared_rng();

// The largest value `thread_rand` returns.
inline constexpr int kThreadRandMax = 32767;

// Reseeds the calling thread's generator; a thread that never seeds behaves as if seeded with 1.
void thread_srand(unsigned int seed) noexcept;
// The calling thread's next value in [0, kThreadRandMax].
int thread_rand() noexcept;

// Reseeds the shared engine with `seed` (creating it first if needed) and the calling thread's
// `thread_rand` generator.
void set_seed(unsigned int seed);

}  // namespace velquor::nn::autograd
