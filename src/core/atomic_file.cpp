#include "core/atomic_file.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace velquor::nn::core {
namespace {

// Unique among the writers of this host: the process id and a per-process sequence number.
std::string temporary_path_for(const std::string& path) {
  static std::atomic<unsigned long> sequence{0};
  return path + "." + std::to_string(::getpid()) + "." + std::to_string(sequence++) + ".tmp";
}

// Removes the temporary file unless it has been renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) std::remove(path_.c_str());
  }

  const std::string& path() const noexcept { return path_; }
  bool move_to(const std::string& destination) {
    if (std::rename(path_.c_str(), destination.c_str()) != 0) return false;
    path_.clear();
    return true;
  }

 private:
  std::string path_;
};

}  // namespace

void write_file_atomically(const std::string& path,
                           const std::function<void(std::ostream&)>& write) {
  TemporaryFile temporary(temporary_path_for(path));
  std::ofstream out(temporary.path(), std::ios::binary | std::ios::trunc);
  if (!out.is_open()) throw std::runtime_error("Cannot open file for writing: " + path);
  write(out);
  out.flush();
  const bool written = static_cast<bool>(out);
  out.close();
  if (!written || out.fail() || !temporary.move_to(path)) {
    throw std::runtime_error("Cannot write file: " + path);
  }
}

}  // namespace velquor::nn::core
