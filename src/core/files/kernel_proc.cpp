#include "core/files/kernel_proc.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "core/files/eintr_retry.h"
#include "core/files/wait_check.h"
#include "core/files/write_destination.h"

namespace velquor::nn::core::files {
namespace {

// Opens `name` in `folder` as open(2) would, waiting for a lease that holds the open up; but
// rather than in an open that blocks, which only a signal to this very thread could end (and
// which then runs no handler but the C one), by tries that do not block, with pauses of 10 ms
// growing to 50 ms between them and the calling thread's wait check (wait_check.h) run after
// each pause. The first try starts the break of the lease; a try finds the file free once the
// holder has let go, or once the kernel has broken the lease itself.
FileDescriptor open_waiting_for_leases(int folder, const std::string& name, int flags) {
  using std::chrono::milliseconds;
  constexpr milliseconds kLongestPause{50};
  milliseconds pause{10};
  for (;;) {
    FileDescriptor file(retry_on_eintr(
        [&] { return ::openat(folder, name.c_str(), flags | O_NONBLOCK | O_CLOEXEC); }));
    if (file.is_open() || errno != EWOULDBLOCK) return file;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 3 / 2, kLongestPause);
    WaitCheck::run();
  }
}

}  // namespace

bool is_on_proc(const FileDescriptor& folder) {
  struct statfs file_system {};
  return ::fstatfs(folder.get(), &file_system) == 0 && file_system.f_type == PROC_SUPER_MAGIC;
}

std::optional<FileDescriptor> reopen_through_proc(const FileDescriptor& file, int flags) {
  const FileDescriptor entries(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!entries.is_open() || !is_on_proc(entries)) return std::nullopt;
  FileDescriptor reopened =
      open_waiting_for_leases(entries.get(), std::to_string(file.get()), flags);
  if (!reopened.is_open()) return reopened;
  // Another process's entries (a "self" that leads elsewhere) hold other files.
  struct stat held {}, opened {};
  if (::fstat(file.get(), &held) != 0 || ::fstat(reopened.get(), &opened) != 0 ||
      !same_inode(held, opened)) {
    return std::nullopt;
  }
  return reopened;
}

}  // namespace velquor::nn::core::files
