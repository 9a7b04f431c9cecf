#pragma once
// WaitCheck: how whoever runs a file call can end a wait of that call for someone outside the
// process (an open that a lease holds up, kernel_proc.h). A WaitCheck installs a check for the
// calling thread for its scope, a function that returns to let the wait go on and throws to end
// it, as an InterruptionPoll's check does; the wait runs it between its tries and ends with what it
// throws, which propagates out of the file call as any failure does. The binding layer installs
// one around its file calls, so that Ctrl-C ends them. Without one a wait lasts until the holder
// lets go or the kernel breaks the lease (after /proc/sys/fs/lease-break-time).
//
// A scope rather than a parameter: the waits lie deep inside the readers and the writer (the ACL
// of a file a set replaces is read while the set is staged), below the weights, optimizer-state
// and checkpoint calls, none of which has any other use for the check.

#include <utility>

#include "core/interruption_poll.h"

namespace velquor::nn::core::files {

class WaitCheck {
 public:
  explicit WaitCheck(InterruptionPoll::Check check)
      : check_(std::move(check)), enclosing_(innermost_) {
    innermost_ = this;
  }
  WaitCheck(const WaitCheck&) = delete;
  WaitCheck& operator=(const WaitCheck&) = delete;
  ~WaitCheck() { innermost_ = enclosing_; }

  // Runs the check that the calling thread's innermost WaitCheck installed, if any.
  static void run() {
    if (innermost_ != nullptr && innermost_->check_) innermost_->check_();
  }

 private:
  static inline thread_local WaitCheck* innermost_ = nullptr;

  InterruptionPoll::Check check_;
  WaitCheck* const enclosing_;
};

}  // namespace velquor::nn::core::files
