#include "autograd/random.h"

#include <pthread.h>

#include <cstdint>
#include <type_traits>

namespace velquor::nn::autograd {
namespace {

thread_local std::uint32_t thread_rand_state = 1;

// The engine and its lock, made on first use and never destroyed before the process ends: a
// daemon thread may still draw while static objects go.
struct SharedEngine {
  SharedEngine() : engine(std::random_device{}()) {
    // A child of fork() inherits the lock as it was; taking it around the fork means it was
    // free then, so the child can draw. Both sides let go of it afterwards.
    pthread_atfork(&lock_shared_engine, &unlock_shared_engine, &unlock_shared_engine);
  }
  static void lock_shared_engine();
  static void unlock_shared_engine();

  std::mutex lock;
  std::mt19937 engine;
};
static_assert(std::is_trivially_destructible_v<SharedEngine>);

SharedEngine& shared_engine() {
  static SharedEngine shared;
  return shared;
}

void SharedEngine::lock_shared_engine() { shared_engine().lock.lock(); }
void SharedEngine::unlock_shared_engine() { shared_engine().lock.unlock(); }

}  // namespace

SharedRngLock::SharedRngLock() : hold_(shared_engine().lock), engine_(shared_engine().engine) {}

void thread_srand(unsigned int seed) noexcept { thread_rand_state = seed; }

int thread_rand() noexcept {
  thread_rand_state = thread_rand_state * 214013u + 2531011u;
  return static_cast<int>((thread_rand_state >> 16) & 0x7fffu);
}

void set_seed(unsigned int seed) {
  SharedRngLock{}.engine().seed(seed);
  thread_srand(seed);
}

}  // namespace velquor::nn::autograd
