#include "core/files/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "core/files/atomic_file_moves.h"
#include "core/files/file_descriptor.h"
#include "core/files/file_errors.h"
#include "core/files/file_path.h"
#include "core/files/regular_file.h"
#include "core/files/write_destination.h"

namespace velquor::nn::core::files {
namespace {

namespace fs = std::filesystem;

// A name for a temporary file beside `destination`: unique among the writers of this host (the
// process id and a per-process sequence number; creating it exclusively settles the rest), and
// within the folder's limit on name length however long the destination's name is.
fs::path sibling_name(const fs::path& destination) {
  static std::atomic<unsigned long> sequence{0};
  const std::string suffix =
      "." + std::to_string(::getpid()) + "." + std::to_string(sequence++) + ".tmp";
  const fs::path folder = destination.parent_path();
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  const std::size_t longest = limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
  std::string name = destination.filename().string();
  name.resize(std::min(name.size(), longest - std::min(longest, suffix.size())));
  return folder / (name + suffix);
}

// A name beside a destination that the writer made (a temporary file, a second link to the file
// replaced): removed when its holder goes unless kept.
class OwnedName {
 public:
  OwnedName() = default;
  explicit OwnedName(fs::path path) noexcept : path_(std::move(path)) {}
  OwnedName(OwnedName&& other) noexcept : path_(other.keep()) {}
  OwnedName& operator=(OwnedName&& other) noexcept {
    remove();
    path_ = other.keep();
    return *this;
  }
  ~OwnedName() { remove(); }

  bool empty() const noexcept { return path_.empty(); }
  const fs::path& path() const noexcept { return path_; }
  // Stops removing the name, now renamed away or holding what must stay, and gives it.
  fs::path keep() noexcept { return std::exchange(path_, fs::path()); }

 private:
  void remove() noexcept {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  fs::path path_;
};

// Makes a new name beside `destination` with `make`, which tells whether it made the name it is
// given and fails with EEXIST for one that is taken (by a file, a link or anything else), passed
// over for the next. Empty, with errno set, when `make` fails otherwise or every name tried is
// taken.
template <class Make>
OwnedName claim_sibling(const fs::path& destination, Make make) {
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    fs::path name = sibling_name(destination);
    if (make(name)) return OwnedName(std::move(name));
    if (errno != EEXIST) break;
  }
  return OwnedName();
}

// A new file beside a destination, created exclusively and open for writing; removed when its
// holder goes unless its name is kept.
class TemporaryFile {
 public:
  // `path` is the path given for the destination, for the error.
  TemporaryFile(const fs::path& destination, mode_t mode, const std::string& path)
      : file_(-1), name_(claim_sibling(destination, [&](const fs::path& name) {
          file_.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
          return file_.is_open();
        })) {
    if (name_.empty()) throw_cannot_open_for_writing(path);
  }

  int descriptor() const noexcept { return file_.get(); }
  bool close() noexcept { return file_.close(); }
  OwnedName& name() noexcept { return name_; }

 private:
  FileDescriptor file_;
  OwnedName name_;
};

// Writes all `count` bytes, or tells that it could not.
bool write_all(int descriptor, const char* data, std::size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(descriptor, data, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

// An output stream buffer that writes to a file descriptor in blocks; a failed write makes the
// stream fail.
class DescriptorBuffer final : public std::streambuf {
 public:
  explicit DescriptorBuffer(int descriptor) : descriptor_(descriptor), block_(kBlockSize) {
    setp(block_.data(), block_.data() + block_.size());
  }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  // A large piece (a tensor's data) goes to the file directly rather than through the block.
  std::streamsize xsputn(const char* data, std::streamsize count) override {
    if (count < epptr() - pptr()) {
      std::copy_n(data, count, pptr());  // `data` may be null when `count` is 0
      pbump(static_cast<int>(count));
      return count;
    }
    if (!drain() || !write_all(descriptor_, data, static_cast<std::size_t>(count))) return 0;
    return count;
  }

  int sync() override { return drain() ? 0 : -1; }

 private:
  static constexpr std::size_t kBlockSize = 1 << 16;

  bool drain() {
    const bool written =
        write_all(descriptor_, pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(block_.data(), block_.data() + block_.size());
    return written;
  }

  int descriptor_;
  std::vector<char> block_;
};

// Gives the file open at `descriptor` the owner, group and permission bits (rwx for owner,
// group and others) of `model`. An owner or a group that the caller may not give (EPERM) stays
// the caller's.
bool take_owner_and_mode(int descriptor, const struct stat& model) {
  if (::fchown(descriptor, static_cast<uid_t>(-1), model.st_gid) != 0 && errno != EPERM) {
    return false;
  }
  if (::fchown(descriptor, model.st_uid, static_cast<gid_t>(-1)) != 0 && errno != EPERM) {
    return false;
  }
  return ::fchmod(descriptor, model.st_mode & 0777) == 0;
}

// The complete new content of one path in a temporary file beside its destination, written,
// synced, closed and checked; removed unless `commit` renames it into place. Before that it can
// keep the file it replaces under a second name (`keep_previous`), and after it can put that
// file back (`restore`); the second name goes with the object unless restored.
class StagedFile {
 public:
  StagedFile(const std::string& path, WriteDestination destination,
             const std::function<void(std::ostream&)>& write)
      : path_(path),
        destination_(std::move(destination)),
        // Private until it has an existing file's owner and permission bits.
        temporary_(destination_.path, destination_.existing ? 0600 : 0666, path) {
    const int descriptor = temporary_.descriptor();
    if (destination_.existing && !take_owner_and_mode(descriptor, *destination_.existing)) fail();
    DescriptorBuffer buffer(descriptor);
    std::ostream out(&buffer);
    write(out);
    out.flush();
    if (!out || ::fsync(descriptor) != 0 || !temporary_.close()) fail();
  }

  // Gives the file that the destination holds, if any, a second name beside it, which `restore`
  // can rename back: a hard link, so that the destination's path holds a file all the while,
  // or, where the file cannot have one more link, a copy of it.
  void keep_previous(const FileMoves& moves) {
    if (!destination_.existing) return;
    previous_ = claim_sibling(destination_.path, [&](const fs::path& name) {
      return moves.link(destination_.path.c_str(), name.c_str()) == 0;
    });
    if (previous_.empty() && errno != ENOENT) previous_ = copy_of_previous();
  }

  void commit(const FileMoves& moves) {
    if (moves.rename(temporary_.name().path().c_str(), destination_.path.c_str()) != 0) fail();
    temporary_.name().keep();
  }

  // After a commit, gives the destination back what it held before: the file kept aside, or
  // nothing. A file that cannot be put back stays under its second name rather than being lost.
  void restore(const FileMoves& moves) noexcept {
    if (previous_.empty()) {
      ::unlink(destination_.path.c_str());
      return;
    }
    // Renamed back or not, the second name is no longer one to remove: it is gone, or it holds
    // the only copy of the file.
    moves.rename(previous_.path().c_str(), destination_.path.c_str());
    previous_.keep();
  }

 private:
  [[noreturn]] void fail() const { throw_cannot_write(path_); }

  // A copy of the file that the destination holds, beside it, with its owner and permission
  // bits; nothing when the file has gone meanwhile.
  OwnedName copy_of_previous() const {
    std::optional<std::vector<char>> bytes;
    try {
      bytes = read_regular_file(destination_.path.string());
    } catch (const std::runtime_error&) {
      fail();
    }
    if (!bytes) return OwnedName();
    TemporaryFile copy(destination_.path, 0600, path_);
    const int descriptor = copy.descriptor();
    if (!take_owner_and_mode(descriptor, *destination_.existing) ||
        !write_all(descriptor, bytes->data(), bytes->size()) || ::fsync(descriptor) != 0 ||
        !copy.close()) {
      fail();
    }
    return std::move(copy.name());
  }

  std::string path_;
  WriteDestination destination_;
  TemporaryFile temporary_;
  OwnedName previous_;  // the file replaced, under its second name
};

}  // namespace

void write_files_atomically(const std::vector<FileWrite>& files, const FileMoves& moves) {
  for (const FileWrite& file : files) check_path(file.path);
  std::vector<WriteDestination> destinations;
  for (const FileWrite& file : files) destinations.push_back(resolve_write_destination(file.path));
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (std::size_t j = i + 1; j < files.size(); ++j) {
      if (destinations[i].same_file(destinations[j])) {
        throw std::runtime_error("Two paths lead to one file: " + files[i].path + " and " +
                                 files[j].path);
      }
    }
  }

  std::deque<StagedFile> staged;  // a deque: staged files never move
  for (std::size_t i = 0; i < files.size(); ++i) {
    staged.emplace_back(files[i].path, std::move(destinations[i]), files[i].write);
  }
  std::size_t committed = 0;
  try {
    // The last rename either happens or not, so the last file needs nothing to put back.
    for (; committed < staged.size(); ++committed) {
      if (committed + 1 < staged.size()) staged[committed].keep_previous(moves);
      staged[committed].commit(moves);
    }
  } catch (...) {
    for (std::size_t i = committed; i-- > 0;) staged[i].restore(moves);
    throw;
  }
}

void write_files_atomically(const std::vector<FileWrite>& files) {
  write_files_atomically(files, FileMoves{::rename, ::link});
}

void write_file_atomically(const std::string& path,
                           const std::function<void(std::ostream&)>& write) {
  write_files_atomically({{path, write}});
}

}  // namespace velquor::nn::core::files
