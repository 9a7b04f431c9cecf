#pragma once
// The calls through which a set of writes (write_files_atomically, atomic_file.h) moves files
// into place and back, taken as a parameter so that a test can make one of them fail. Callers
// use atomic_file.h.

#include <functional>
#include <vector>

#include "core/files/atomic_file.h"

namespace velquor::nn::core::files {

// Each returns 0, or -1 with errno set, as the system call it stands for does: renameat(2) and
// linkat(2) (links not followed) on names within the folder open at `folder`, and fsync(2) of a
// destination's folder, open for reading at `folder`, after the renames.
struct FileMoves {
  std::function<int(int folder, const char* from, const char* to)> rename;
  std::function<int(int folder, const char* existing, const char* new_name)> link;
  std::function<int(int folder)> sync_folder;
};

// write_files_atomically with its renames, links and syncs made through `moves`.
void write_files_atomically(const std::vector<FileWrite>& files, const FileMoves& moves);

}  // namespace velquor::nn::core::files
