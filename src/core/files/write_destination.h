#pragma once
// Where a write of a path lands: the regular file that the path leads to, followed component by
// component through every symbolic link on the way (NOTE [ What a write replaces ],
// atomic_file.h). For the atomic writer; callers use atomic_file.h.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace velquor::nn::core::files {

struct WriteDestination {
  std::filesystem::path path;           // through real folders only: no link left in it
  std::optional<struct stat> existing;  // the file there now; none when the write creates it
  dev_t folder_device = 0;              // the folder it is in
  ino_t folder_inode = 0;

  // Whether writes to this and to `other` land in one file: one file there now (hard links
  // included), or one name in one folder.
  bool same_file(const WriteDestination& other) const noexcept;
};

// Follows `path` to the file a write replaces or creates. Throws std::runtime_error "Not a
// regular file: " + path when it leads to something else, and "Cannot open file for writing: "
// + path when it cannot be followed (a folder missing, a loop of links, a link that the
// sticky-folder rule forbids) or leads to a file that the caller may not write, judged by the
// effective ids as open(2) judges them.
WriteDestination resolve_write_destination(const std::string& path);

}  // namespace velquor::nn::core::files
