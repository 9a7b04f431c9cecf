#pragma once
// FileDescriptor: an open POSIX file descriptor, closed when its holder goes. The file readers
// and the atomic writer work through descriptors where the standard streams cannot say what they
// opened (fstat), cannot work relative to a folder already checked, or cannot create a file
// exclusively, set its permissions or sync it.

#include <unistd.h>

#include <utility>

namespace velquor::nn::core::files {

class FileDescriptor {
 public:
  // Takes `descriptor` as returned by open(2); a negative one holds nothing.
  explicit FileDescriptor(int descriptor = -1) noexcept : descriptor_(descriptor) {}
  FileDescriptor(FileDescriptor&& other) noexcept
      : descriptor_(std::exchange(other.descriptor_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    reset(std::exchange(other.descriptor_, -1));
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }

  bool is_open() const noexcept { return descriptor_ >= 0; }
  int get() const noexcept { return descriptor_; }

  // Closes what it holds and takes `descriptor` instead.
  void reset(int descriptor) noexcept {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = descriptor;
  }

  // Closes now and tells whether the close succeeded: for a written file, a failed close can mean
  // that data did not reach it.
  bool close() noexcept {
    const int descriptor = std::exchange(descriptor_, -1);
    return ::close(descriptor) == 0;
  }

 private:
  int descriptor_;
};

}  // namespace velquor::nn::core::files
