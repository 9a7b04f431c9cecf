#include "core/files/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "core/files/atomic_file_moves.h"
#include "core/files/eintr_retry.h"
#include "core/files/file_descriptor.h"
#include "core/files/file_errors.h"
#include "core/files/file_path.h"
#include "core/files/file_permissions.h"
#include "core/files/names_in_flight.h"
#include "core/files/regular_file.h"
#include "core/files/sibling_names.h"
#include "core/files/write_destination.h"

namespace velquor::nn::core::files {
namespace {

// A new file beside a destination, created exclusively and open for writing; removed when its
// holder goes unless its name is kept.
class TemporaryFile {
 public:
  // `path` is the path given for the destination, for the error that `fail` throws when no file
  // can be created.
  TemporaryFile(const WriteDestination& destination, mode_t mode, const std::string& path,
                void (*fail)(const std::string&))
      : name_(claim_sibling(destination, [&](const std::string& name) {
          file_.reset(::openat(destination.folder.get(), name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
          return file_.is_open();
        })) {
    if (name_.empty()) fail(path);
  }

  int descriptor() const noexcept { return file_.get(); }
  bool close() noexcept { return file_.close(); }
  NameInFlight& name() noexcept { return name_; }

 private:
  FileDescriptor file_;  // before name_: the claim fills it in
  NameInFlight name_;
};

// fsync(2) through `sync`, made again where a signal interrupts it, as the writes are.
bool synced(const std::function<int(int)>& sync, int descriptor) {
  return retry_on_eintr([&] { return sync(descriptor); }) == 0;
}

// Writes all `count` bytes, or tells that it could not.
bool write_all(int descriptor, const char* data, std::size_t count) {
  while (count > 0) {
    const ssize_t written = retry_on_eintr([&] { return ::write(descriptor, data, count); });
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
// synced, closed and checked; removed unless `commit` renames it into place. Before that it can
// keep the file it replaces under a second name (`keep_previous`), and after it can put that
// file back (`restore`); the second name goes with the object unless restored. Every name it
// uses is one in the destination's folder, through that folder's descriptor.
class StagedFile {
 public:
  StagedFile(const std::string& path, WriteDestination destination,
             const std::function<void(std::ostream&)>& write)
      : path_(path),
        destination_(std::move(destination)),
        permissions_(permissions_of_existing()),
        // Private until it has an existing file's owner and permissions.
        temporary_(destination_, destination_.existing ? 0600 : 0666, path,
                   throw_cannot_open_for_writing) {
    const int descriptor = temporary_.descriptor();
    if (permissions_ &&
        !permissions_->give_to(descriptor, FilePermissions::Owners::kWherePossible)) {
      fail();
    }
    DescriptorBuffer buffer(descriptor);
    std::ostream out(&buffer);
    write(out);
    out.flush();
    if (!out || !synced(::fsync, descriptor) || !temporary_.close()) fail();
  }

  // Gives the file that the destination holds, if any, a second name beside it, which `restore`
  // can rename back: a hard link, so that the destination's path holds a file all the while,
  // or, where the file cannot have one more link, a copy of it. A link reads nothing and
  // follows no link, so it may keep whatever regular file the name holds by now (another
  // writer's, renamed in since the check); a copy is of the file that the destination was
  // checked to hold, whose permissions it takes. Otherwise the set is refused.
  void keep_previous(const FileMoves& moves) {
    if (!destination_.existing) return;
    const int folder = destination_.folder.get();
    previous_ = claim_sibling(destination_, [&](const std::string& name) {
      return moves.link(folder, destination_.name.c_str(), name.c_str()) == 0;
    });
    if (!previous_.empty()) {
      struct stat linked {};
      if (::fstatat(folder, previous_.name().c_str(), &linked, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISREG(linked.st_mode)) {
        fail();
      }
    } else if (errno != ENOENT) {
      previous_ = copy_of_previous();
    }
  }

  void commit(const FileMoves& moves) {
    if (moves.rename(destination_.folder.get(), temporary_.name().name().c_str(),
                     destination_.name.c_str()) != 0) {
      fail();
    }
    temporary_.name().keep();
  }

  // After a commit, gives the destination back what it held before: the file kept aside, or
  // nothing. A file that cannot be put back stays under its second name rather than being lost.
  void restore(const FileMoves& moves) noexcept {
    const int folder = destination_.folder.get();
    if (previous_.empty()) {
      ::unlinkat(folder, destination_.name.c_str(), 0);
      return;
    }
    // Renamed back or not, the second name is no longer one to remove: it is gone, or it holds
    // the only copy of the file.
    moves.rename(folder, previous_.name().c_str(), destination_.name.c_str());
    previous_.keep();
  }

  bool shares_folder_with(const StagedFile& other) const noexcept {
    return same_inode(destination_.folder_status, other.destination_.folder_status);
  }

  // Makes the renames in the destination's folder durable, and tells whether it could. A folder
  // that the caller may not read cannot be opened to be synced and is left to the system.
  bool sync_folder(const FileMoves& moves) const {
    const FileDescriptor folder(
        ::openat(destination_.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.is_open()) return errno == EACCES;
    // Some file systems sync no folders, and say so with EINVAL or EROFS.
    return synced(moves.sync_folder, folder.get()) || errno == EINVAL || errno == EROFS;
  }

  const std::string& path() const noexcept { return path_; }

 private:
  [[noreturn]] void fail() const { throw_cannot_write(path_); }

  std::optional<FilePermissions> permissions_of_existing() const {
    if (!destination_.existing) return std::nullopt;
    std::optional<FilePermissions> permissions = FilePermissions::of(destination_);
    if (!permissions) fail();
    return permissions;
  }

  // A copy of the file that the destination was checked to hold, beside it, with its owner,
  // group and permissions exactly, so that putting it back restores the file as it was; nothing
  // when the file has gone meanwhile.
  NameInFlight copy_of_previous() const {
    const FileDescriptor old(
        ::openat(destination_.folder.get(), destination_.name.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!old.is_open()) {
      if (errno == ENOENT) return NameInFlight();
      fail();
    }
    struct stat status {};
    if (::fstat(old.get(), &status) != 0 || !same_inode(status, *destination_.existing)) fail();
    std::vector<char> bytes;
    try {
      bytes = read_regular_file(old, path_);
    } catch (const std::runtime_error&) {
      fail();
    }
    TemporaryFile copy(destination_, 0600, path_, throw_cannot_write);
    const int descriptor = copy.descriptor();
    if (!permissions_->give_to(descriptor, FilePermissions::Owners::kExactly) ||
        !write_all(descriptor, bytes.data(), bytes.size()) || !synced(::fsync, descriptor) ||
        !copy.close()) {
      fail();
    }
    return std::move(copy.name());
  }

  std::string path_;
  WriteDestination destination_;  // before the names: its folder's descriptor outlives them
  std::optional<FilePermissions> permissions_;  // of the file replaced
  TemporaryFile temporary_;
  NameInFlight previous_;  // the file replaced, under its second name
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
  // Each file that a later failure could have to put back is kept aside before anything is
  // renamed, so that one which cannot be is refused while every path still holds what it held.
  // The last rename either happens or not, so the last file needs nothing to put back.
  for (std::size_t i = 0; i + 1 < staged.size(); ++i) staged[i].keep_previous(moves);
  {
    // See NOTE [ Names left at exit ] (names_in_flight.h).
    const RenameWindow window;
    if (!window.open()) throw_cannot_write(files.front().path);
    std::size_t committed = 0;
    try {
      for (; committed < staged.size(); ++committed) staged[committed].commit(moves);
    } catch (...) {
      for (std::size_t i = committed; i-- > 0;) staged[i].restore(moves);
      throw;
    }
  }
  // One sync of a folder makes every rename in it durable. Every folder is synced, whichever
  // fails: the files are in place by now.
  const StagedFile* unsynced = nullptr;
  for (auto file = staged.begin(); file != staged.end(); ++file) {
    const auto in_its_folder = [&](const StagedFile& other) {
      return other.shares_folder_with(*file);
    };
    if (std::none_of(staged.begin(), file, in_its_folder) && !file->sync_folder(moves) &&
        unsynced == nullptr) {
      unsynced = &*file;
    }
  }
  if (unsynced != nullptr) throw_not_synced(unsynced->path());
}

void write_files_atomically(const std::vector<FileWrite>& files) {
  write_files_atomically(
      files, FileMoves{[](int folder, const char* from, const char* to) {
                         return ::renameat(folder, from, folder, to);
                       },
                       [](int folder, const char* existing, const char* new_name) {
                         return ::linkat(folder, existing, folder, new_name, 0);
                       },
                       ::fsync});
}

void write_file_atomically(const std::string& path,
                           const std::function<void(std::ostream&)>& write) {
  write_files_atomically({{path, write}});
}

}  // namespace velquor::nn::core::files
