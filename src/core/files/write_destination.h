#pragma once
// Where a write of a path lands: the regular file that the path leads to, found one component at
// a time from an open folder to the next, each symbolic link on the way checked before it is
// followed: by its text, or where it is one of the kernel's links on /proc, by the kernel to the
// folder or file it stands for (NOTE [ What a write replaces ], atomic_file.h). The folder it
// ends in stays open: everything the writer does afterwards works by name within that folder, so
// that no path is looked up from the root or the working folder again once checked. For the
// atomic writer; callers use atomic_file.h.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "core/files/file_descriptor.h"

namespace velquor::nn::core::files {

struct WriteDestination {
  FileDescriptor folder;                // the real folder the file is in, open with O_PATH
  struct stat folder_status {};
  std::string name;                     // the file's name in that folder: one component
  FileDescriptor file;                  // the file there now, open with O_PATH; none when created
  std::optional<struct stat> existing;  // its status

  // Whether writes to this and to `other` land in one file: one file there now (hard links
  // included), or one name in one folder.
  bool same_file(const WriteDestination& other) const noexcept;
};

inline bool same_inode(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Follows `path` to the file a write replaces or creates. Throws std::runtime_error "Not a
// regular file: " + path when it leads to something else, and "Cannot open file for writing: "
// + path when it cannot be followed (a folder missing, a loop of links, a link that the
// sticky-folder rule forbids, a /proc link to a file that its text does not lead to, such as one
// without a name) or leads to a file that the caller may not write (judged by the effective ids
// as open(2) judges them) or that another user planted in a sticky folder that anyone may write
// to. The access is judged on the very file found, by its descriptor: by faccessat2 or, where
// that is refused, by opening the file anew for writing through the kernel's /proc, without
// changing it, and waiting for a lease that holds that open up (kernel_proc.h); where neither
// can be had, the file is refused. What the wait check throws meanwhile propagates.
WriteDestination resolve_write_destination(const std::string& path);

}  // namespace velquor::nn::core::files
