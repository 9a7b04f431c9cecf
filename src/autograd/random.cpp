#include "autograd/random.h"

#include <cstdint>

namespace velquor::nn::autograd {
namespace {

thread_local std::uint32_t thread_rand_state = 1;

}  // namespace

std::mt19937& shared_rng() {
  static std::mt19937 engine{std::random_device{}()};
  return engine;
}

void thread_srand(unsigned int seed) noexcept { thread_rand_state = seed; }

int thread_rand() noexcept {
  thread_rand_state = thread_rand_state * 214013u + 2531011u;
  return static_cast<int>((thread_rand_state >> 16) & 0x7fffu);
}

void set_seed(unsigned int seed) {
  shared_rng().seed(seed);
  thread_srand(seed);
}

}  // namespace velquor::nn::autograd
