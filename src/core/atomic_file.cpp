#include "core/atomic_file.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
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

// A temporary file holding the complete content of `path`, written, flushed, closed and
// checked; removed unless `commit` renames it into place.
class StagedFile {
 public:
  StagedFile(const std::string& path, const std::function<void(std::ostream&)>& write)
      : path_(path), temporary_(temporary_path_for(path)) {
    std::ofstream out(temporary_.path(), std::ios::binary | std::ios::trunc);
    if (!out.is_open()) throw std::runtime_error("Cannot open file for writing: " + path_);
    write(out);
    out.flush();
    const bool written = static_cast<bool>(out);
    out.close();
    if (!written || out.fail()) fail();
  }

  void commit() {
    if (!temporary_.move_to(path_)) fail();
  }

 private:
  [[noreturn]] void fail() const { throw std::runtime_error("Cannot write file: " + path_); }

  std::string path_;
  TemporaryFile temporary_;
};

}  // namespace

void write_file_atomically(const std::string& path,
                           const std::function<void(std::ostream&)>& write) {
  StagedFile(path, write).commit();
}

void write_files_atomically(const std::vector<FileWrite>& files) {
  std::deque<StagedFile> staged;  // a deque: staged files never move
  for (const FileWrite& file : files) staged.emplace_back(file.path, file.write);
  for (StagedFile& file : staged) file.commit();
}

}  // namespace velquor::nn::core
