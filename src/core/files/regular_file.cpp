#include "core/files/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "core/files/eintr_retry.h"
#include "core/files/file_errors.h"
#include "core/files/file_path.h"
#include "core/files/kernel_proc.h"

namespace velquor::nn::core::files {
namespace {

// Whether a failed stat or open means that nothing is at the path.
bool nothing_there(int error) { return error == ENOENT || error == ENOTDIR; }

// Reads to the end of the file. `expected` is the size it had when opened; a file that has grown
// since is read on to its end all the same.
std::vector<char> read_to_end(int descriptor, std::size_t expected, const std::string& path) {
  // One byte of room beyond the expected size lets the read that finds the end need no growth.
  std::vector<char> bytes(expected + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(2 * bytes.size());
    const ssize_t count = retry_on_eintr(
        [&] { return ::read(descriptor, bytes.data() + filled, bytes.size() - filled); });
    if (count < 0) throw_cannot_read(path);
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  bytes.resize(filled);
  return bytes;
}

// Opens the file at `path`, found to be a regular file, for reading; without waiting, so that a
// FIFO swapped in after the check cannot hold the open. A file server's lease on the file (an SMB
// server's, or an NFS server's delegation) refuses that open at once while the holder is told
// to let go: then the very regular file is opened again, waiting for the lease as open(2) does,
// through the kernel's /proc, and nothing swapped in meanwhile can stand in for it.
FileDescriptor open_for_reading(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.is_open() || errno != EWOULDBLOCK) return file;
  const FileDescriptor held(::open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat status {};
  if (!held.is_open() || ::fstat(held.get(), &status) != 0) return FileDescriptor();
  if (!S_ISREG(status.st_mode)) throw_not_regular_file(path);
  std::optional<FileDescriptor> reopened = reopen_through_proc(held, O_RDONLY | O_NOCTTY);
  if (!reopened) {
    errno = EWOULDBLOCK;
    return FileDescriptor();
  }
  return std::move(*reopened);
}

}  // namespace

std::optional<std::vector<char>> read_regular_file(const std::string& path) {
  check_path(path);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    if (nothing_there(errno)) return std::nullopt;
    throw_cannot_open_for_reading(path);
  }
  if (!S_ISREG(status.st_mode)) throw_not_regular_file(path);
  const FileDescriptor file = open_for_reading(path);
  if (!file.is_open()) {
    if (nothing_there(errno)) return std::nullopt;
    throw_cannot_open_for_reading(path);
  }
  return read_regular_file(file, path);
}

std::vector<char> read_regular_file(const FileDescriptor& file, const std::string& path) {
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw_cannot_read(path);
  if (!S_ISREG(status.st_mode)) throw_not_regular_file(path);
  return read_to_end(file.get(), static_cast<std::size_t>(status.st_size), path);
}

ByteInput::Buffer::Buffer(std::vector<char>& bytes) {
  setg(bytes.data(), bytes.data(), bytes.data() + bytes.size());
}

ByteInput::Buffer::pos_type ByteInput::Buffer::seekoff(off_type offset,
                                                       std::ios_base::seekdir direction,
                                                       std::ios_base::openmode which) {
  off_type origin = 0;
  if (direction == std::ios_base::cur) origin = gptr() - eback();
  if (direction == std::ios_base::end) origin = egptr() - eback();
  return seekpos(pos_type(origin + offset), which);
}

ByteInput::Buffer::pos_type ByteInput::Buffer::seekpos(pos_type position,
                                                       std::ios_base::openmode which) {
  const off_type offset = position;
  if (!(which & std::ios_base::in) || offset < 0 || offset > egptr() - eback()) {
    return pos_type(off_type(-1));
  }
  setg(eback(), eback() + offset, egptr());
  return position;
}

ByteInput::ByteInput(std::vector<char>& bytes) : std::istream(nullptr), buffer_(bytes) {
  rdbuf(&buffer_);
}

}  // namespace velquor::nn::core::files
