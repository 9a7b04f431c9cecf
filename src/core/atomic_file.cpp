#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "core/file_descriptor.h"

namespace velquor::nn::core {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void cannot_open(const std::string& path) {
  throw std::runtime_error("Cannot open file for writing: " + path);
}

[[noreturn]] void cannot_write(const std::string& path) {
  throw std::runtime_error("Cannot write file: " + path);
}

// The file that a write of a path replaces (NOTE [ What a write replaces ]).
struct Destination {
  fs::path path;
  std::optional<mode_t> permissions;  // those of the file there now; none when it is created
};

// As many links as the kernel follows in one path.
constexpr int kMaxLinksFollowed = 40;

// Whether a link owned by `link_owner` may be followed, by the rule the kernel applies to links
// it follows itself: in a sticky folder that anyone may write to (/tmp), only a link of this
// process's user or of the folder's owner, so that another user's link cannot redirect a save.
bool may_follow(const fs::path& link, uid_t link_owner) {
  const fs::path folder = link.parent_path();
  struct stat status {};
  if (::stat(folder.empty() ? "." : folder.c_str(), &status) != 0) return false;
  const bool shared = (status.st_mode & S_ISVTX) != 0 && (status.st_mode & S_IWOTH) != 0;
  return !shared || link_owner == ::geteuid() || link_owner == status.st_uid;
}

Destination destination_of(const std::string& path) {
  fs::path current = path;
  for (int followed = 0; followed <= kMaxLinksFollowed; ++followed) {
    struct stat status {};
    if (::lstat(current.c_str(), &status) != 0) {
      if (errno != ENOENT || !current.has_filename()) cannot_open(path);
      return {current, std::nullopt};
    }
    if (S_ISREG(status.st_mode)) return {current, status.st_mode & 0777};
    if (!S_ISLNK(status.st_mode)) throw std::runtime_error("Not a regular file: " + path);
    std::error_code error;
    const fs::path target = fs::read_symlink(current, error);
    if (error || !may_follow(current, status.st_uid)) cannot_open(path);
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  cannot_open(path);  // a loop of links
}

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

// A new file beside a destination, created exclusively (a name that is taken, by a file, a link
// or anything else, is passed over for the next) and open for writing; removed when its holder
// goes unless kept.
class SiblingFile {
 public:
  // `path` is the path given for the destination, for the error.
  SiblingFile(const fs::path& destination, mode_t mode, const std::string& path)
      : file_(-1) {
    constexpr int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts && !file_.is_open(); ++attempt) {
      path_ = sibling_name(destination);
      file_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
      if (!file_.is_open() && errno != EEXIST) break;
    }
    if (!file_.is_open()) {
      path_.clear();
      cannot_open(path);
    }
  }
  SiblingFile(const SiblingFile&) = delete;
  SiblingFile& operator=(const SiblingFile&) = delete;
  ~SiblingFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  const fs::path& path() const noexcept { return path_; }
  int descriptor() const noexcept { return file_.get(); }
  bool close() noexcept { return file_.close(); }
  // Stops removing the file, now renamed away or holding what must stay, and gives its path.
  fs::path keep() noexcept { return std::exchange(path_, fs::path()); }

 private:
  fs::path path_;
  FileDescriptor file_;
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

// The complete new content of one path in a temporary file beside its destination, written,
// synced, closed and checked; removed unless `commit` renames it into place. Before that it
// can move the file it replaces aside (`set_previous_aside`), and after it can put that file
// back (`restore`).
class StagedFile {
 public:
  StagedFile(const std::string& path, const std::function<void(std::ostream&)>& write)
      : path_(path),
        destination_(destination_of(path)),
        // Private until it has an existing file's permission bits.
        temporary_(destination_.path, destination_.permissions ? 0600 : 0666, path) {
    const int descriptor = temporary_.descriptor();
    if (destination_.permissions && ::fchmod(descriptor, *destination_.permissions) != 0) fail();
    DescriptorBuffer buffer(descriptor);
    std::ostream out(&buffer);
    write(out);
    out.flush();
    if (!out || ::fsync(descriptor) != 0 || !temporary_.close()) fail();
  }

  // Moves the file that the destination holds, if any, to a name of its own beside it, where
  // `restore` finds it and `discard_previous` removes it.
  void set_previous_aside() {
    if (!destination_.permissions) return;
    SiblingFile placeholder(destination_.path, 0600, path_);
    if (!placeholder.close() ||
        ::rename(destination_.path.c_str(), placeholder.path().c_str()) != 0) {
      if (errno == ENOENT) return;  // gone meanwhile: nothing to keep
      fail();
    }
    previous_ = placeholder.keep();
  }

  void commit() {
    if (::rename(temporary_.path().c_str(), destination_.path.c_str()) != 0) fail();
    temporary_.keep();
    committed_ = true;
  }

  // Gives the destination back what it held before: the file moved aside, or nothing.
  void restore() noexcept {
    if (previous_) {
      // A file that cannot be put back stays where it was moved, rather than being lost.
      if (::rename(previous_->c_str(), destination_.path.c_str()) == 0) previous_.reset();
    } else if (committed_) {
      ::unlink(destination_.path.c_str());
    }
  }

  void discard_previous() noexcept {
    if (previous_) ::unlink(previous_->c_str());
  }

 private:
  [[noreturn]] void fail() const { cannot_write(path_); }

  std::string path_;
  Destination destination_;
  SiblingFile temporary_;
  std::optional<fs::path> previous_;  // where the replaced file waits
  bool committed_ = false;
};

}  // namespace

void write_file_atomically(const std::string& path,
                           const std::function<void(std::ostream&)>& write) {
  StagedFile(path, write).commit();
}

void write_files_atomically(const std::vector<FileWrite>& files) {
  std::deque<StagedFile> staged;  // a deque: staged files never move
  for (const FileWrite& file : files) staged.emplace_back(file.path, file.write);
  std::size_t committed = 0;
  try {
    // The last rename either happens or not, so the last file needs nothing to put back.
    for (; committed < staged.size(); ++committed) {
      if (committed + 1 < staged.size()) staged[committed].set_previous_aside();
      staged[committed].commit();
    }
  } catch (...) {
    for (std::size_t i = std::min(committed + 1, staged.size()); i-- > 0;) staged[i].restore();
    throw;
  }
  for (StagedFile& file : staged) file.discard_previous();
}

}  // namespace velquor::nn::core
