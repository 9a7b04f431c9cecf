#pragma once
// `ExclusiveRun`: the claim of the one call that may run on an object at a time. A call takes it
// with an `ExclusiveRun::Hold` for its whole duration; a second Hold while the first lives throws.
//
// NOTE [ Claims across fork ]
// A claim belongs to the process that took it. A child of fork() runs only the thread that
// forked: the calls of every other thread never end there, so their claims would be held for
// ever in the child. So each claim carries the fork generation of the process that took it
// (which every child counts one up), and one of an earlier generation is free: the child finds no
// call of another thread running, and the object as the fork found it. The forking thread goes
// on running its own calls in the child (a forward that forks during a trace), so its claims are
// carried into the child's generation by the child's fork handler: it still cannot start a second
// call there on an object whose call it is running.

#include <atomic>
#include <cstdint>

namespace velquor::nn::core {

class ExclusiveRun {
 public:
  ExclusiveRun() = default;
  ExclusiveRun(const ExclusiveRun&) = delete;
  ExclusiveRun& operator=(const ExclusiveRun&) = delete;

  // Holds the claim for its lifetime. Throws std::runtime_error(`refusal`) while another Hold of
  // this process holds it.
  class Hold {
   public:
    Hold(ExclusiveRun& run, const char* refusal);
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    friend class ExclusiveRun;

    ExclusiveRun& run_;
    Hold* const enclosing_;  // the calling thread's previous Hold, innermost first
  };

 private:
  static constexpr std::uint64_t kFree = 0;

  // Carries the holds of the thread that forked into the child's generation.
  static void keep_forking_thread_holds() noexcept;
  // The fork handler, installed when the engine loads: before any claim of the process.
  static const bool fork_handler_installed_;

  // The fork generation of the process that took the claim, or kFree.
  std::atomic<std::uint64_t> held_in_{kFree};
};

}  // namespace velquor::nn::core
