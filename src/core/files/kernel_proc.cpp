#include "core/files/kernel_proc.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <string>

#include "core/files/write_destination.h"

namespace velquor::nn::core::files {

bool is_on_proc(const FileDescriptor& folder) {
  struct statfs file_system {};
  return ::fstatfs(folder.get(), &file_system) == 0 && file_system.f_type == PROC_SUPER_MAGIC;
}

std::optional<FileDescriptor> reopen_through_proc(const FileDescriptor& file, int flags) {
  const FileDescriptor entries(::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!entries.is_open() || !is_on_proc(entries)) return std::nullopt;
  FileDescriptor reopened;
  do {
    reopened.reset(::openat(entries.get(), std::to_string(file.get()).c_str(), flags | O_CLOEXEC));
  } while (!reopened.is_open() && errno == EINTR);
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
