#pragma once
// `retry_on_eintr(call)`: makes a system call again while it fails with EINTR, that is while a
// signal handler ran before the call could do anything, as the file readers and the atomic writer
// do for every call that a signal may interrupt (read, write, fsync, getrandom, open).

#include <cerrno>

namespace velquor::nn::core::files {

// Calls `call` (a call that returns a negative number and sets errno when it fails) until it does
// not fail with EINTR, and returns what its last call returned, errno as that call left it.
template <class Call>
auto retry_on_eintr(Call&& call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (!(result < 0 && errno == EINTR)) return result;
  }
}

}  // namespace velquor::nn::core::files
