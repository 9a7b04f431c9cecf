#pragma once
// Reading a file whole, refusing anything at the path that is not a regular file.
//
// The readers of weights, optimizer-state and checkpoint files take their bytes from here. A
// directory, a device, a FIFO or a socket is refused by its status before it is opened, so that
// no device is opened and no FIFO waits for a writer, and again once opened, so that a path
// swapped in between is refused as well. No size is believed but that of a regular file. An open
// that a file server's lease on the file holds up waits for the holder to let go, or for the
// kernel to break the lease (after /proc/sys/fs/lease-break-time), where the kernel's /proc lets
// the very file be opened again (kernel_proc.h); without it, the open fails at once. Between its
// tries, no more than 50 ms apart, the wait runs the calling thread's wait check (wait_check.h),
// and what that throws ends the read, with nothing read: from Python, Ctrl-C raises
// KeyboardInterrupt so.

#include <istream>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

#include "core/files/file_descriptor.h"

namespace velquor::nn::core::files {

// The whole content of the regular file at `path` (symbolic links followed), or nothing when
// there is no file there: the path, one of its folders or a link's target does not exist. What
// the wait check throws while the open waits for a lease propagates.
// Throws std::invalid_argument "Path contains a NUL byte: ..." (file_path.h) before it looks at
// the path, std::runtime_error "Not a regular file: <path>" when something else is there, "Cannot
// open file for reading: <path>" when the file exists but does not open (no permission, for
// example), and "Cannot read file: <path>" when reading it fails.
std::optional<std::vector<char>> read_regular_file(const std::string& path);

// The whole content of the file open for reading at `file`, which must be a regular file: throws
// std::runtime_error "Not a regular file: <path>" for anything else and "Cannot read file:
// <path>" when reading fails. `path` names it in the errors.
std::vector<char> read_regular_file(const FileDescriptor& file, const std::string& path);

// An input stream over bytes held elsewhere, which must outlive it and stay unchanged. It seeks
// and reports positions as a file stream does, so readers can tell how many bytes are left.
class ByteInput : public std::istream {
 public:
  explicit ByteInput(std::vector<char>& bytes);

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(std::vector<char>& bytes);

   protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
  };

  Buffer buffer_;
};

}  // namespace velquor::nn::core::files
