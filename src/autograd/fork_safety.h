#pragma once
// The OpenMP runtime's thread pool does not survive fork(): a child that starts a parallel region
// from the forking thread waits forever for workers that were never copied. After
// `run_forked_children_on_one_thread()` (idempotent), the forking thread of every later child
// runs its parallel regions (the engine's loops, threads/team_loop.h) on one thread; other threads
// of the child get pools of their own as usual.

namespace velquor::nn::autograd {

void run_forked_children_on_one_thread();

}  // namespace velquor::nn::autograd
