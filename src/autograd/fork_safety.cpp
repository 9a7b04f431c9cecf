/*
 * Registers, once through a function-local static, a fork child handler that sets the child's
 * OpenMP thread count to one.
 */
#include "autograd/fork_safety.h"

#include <omp.h>
#include <pthread.h>

namespace velquor::nn::autograd {
namespace {

void use_one_thread_in_child() { omp_set_num_threads(1); }

}  // namespace

void run_forked_children_on_one_thread() {
  static const bool installed = pthread_atfork(nullptr, nullptr, &use_one_thread_in_child) == 0;
  static_cast<void>(installed);
}

}  // namespace velquor::nn::autograd
