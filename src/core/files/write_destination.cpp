#include "core/files/write_destination.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <utility>

#include "core/files/file_errors.h"
#include "core/files/kernel_proc.h"

namespace velquor::nn::core::files {
namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinksFollowed = 40;

FileDescriptor open_in(int folder, const std::string& name, int flags) {
  return FileDescriptor(::openat(folder, name.c_str(), flags | O_CLOEXEC));
}

FileDescriptor open_start(bool absolute, const std::string& path) {
  FileDescriptor start(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!start.is_open()) throw_cannot_open_for_writing(path);
  return start;
}

struct stat status_of(const FileDescriptor& open, const std::string& path) {
  struct stat status {};
  if (::fstat(open.get(), &status) != 0) throw_cannot_open_for_writing(path);
  return status;
}

// Whether a save may use what `owner` owns in the folder of status `folder`, by the rules the
// kernel applies to the links it follows and to the regular files it opens for writing with
// O_CREAT: in a sticky folder that anyone may write to (/tmp), only what belongs to this process's
// user or to the folder's owner, so that another user's link cannot redirect a save, nor a file
// they planted there take the new content over (they would own it).
bool trusted_in(const struct stat& folder, uid_t owner) {
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !shared || owner == ::geteuid() || owner == folder.st_uid;
}

// The names of a path's components in order. A trailing slash asks for a folder, as a last
// component "." does.
std::deque<std::string> components_of(const std::string& path) {
  std::deque<std::string> names;
  for (std::size_t start = 0; start < path.size();) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (end > start) names.emplace_back(path, start, end - start);
    start = end + 1;
  }
  if (!path.empty() && path.back() == '/') names.emplace_back(".");
  return names;
}

// The text of the link open at `link`: the very link that was checked, not whatever its name
// holds by now.
std::string link_target(const FileDescriptor& link, std::size_t size, const std::string& path) {
  std::string target(size + 1, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(link.get(), "", target.data(), target.size());
    if (length <= 0) throw_cannot_open_for_writing(path);
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(2 * target.size());  // /proc links report no size
  }
}

// Whether the caller may write the regular file open at `file` (with O_PATH), judged as open(2)
// judges an open for writing (the effective ids and groups, the file's ACL, the capabilities, a
// read-only mount, an immutable file), on that very file, whatever its name holds by now.
//
// faccessat2 judges the descriptor itself. Where it is refused (ENOSYS before Linux 5.8; EPERM or
// EINVAL from the seccomp filters of some container runtimes; EPERM is also its answer for an
// immutable file, which the open below refuses as well), the C library's faccessat is no
// way out: it calls faccessat2 first and hands its EPERM back, and on ENOSYS, in a process that
// is not set-user-ID, it drops AT_EACCESS and asks the kernel by the real ids. So open(2) itself
// decides: the very file is opened for writing, anew through the kernel's /proc (kernel_proc.h),
// neither truncated nor created, and closed at once, unwritten (a watcher of the file, by
// inotify or fanotify, sees it opened and closed for writing). With O_APPEND, so that an
// append-only file is judged as faccessat2 judges it, and refused by the rename. A lease that
// holds the open up is waited for as by a save's other opens: a read lease, which they leave
// alone, is broken by this one. ETXTBSY comes only once the permissions are granted: a running
// program's file, which a rename may replace. Where /proc is not the kernel's either, no
// judgement can be had, and the file is taken for one the caller may not write.
bool may_write(const FileDescriptor& file) {
  if (::syscall(SYS_faccessat2, file.get(), "", W_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) {
    return true;
  }
  if (errno != ENOSYS && errno != EINVAL && errno != EPERM) return false;
  const std::optional<FileDescriptor> opened =
      reopen_through_proc(file, O_WRONLY | O_APPEND | O_NOCTTY);
  return opened && (opened->is_open() || errno == ETXTBSY);
}

WriteDestination in_folder(FileDescriptor folder, std::string name, FileDescriptor file,
                           std::optional<struct stat> existing, const std::string& path) {
  const struct stat folder_status = status_of(folder, path);
  return {std::move(folder), folder_status, std::move(name), std::move(file), existing};
}

// One walk of a path to the file a write replaces or creates, component by component.
class Walk {
 public:
  explicit Walk(const std::string& path) : path_(path), pending_(components_of(path)) {
    if (pending_.empty()) throw_cannot_open_for_writing(path);
    folder_ = open_start(path.front() == '/', path);
  }

  WriteDestination to_the_end() {
    for (;;) {
      std::string name = std::move(pending_.front());
      pending_.pop_front();
      FileDescriptor entry = open_in(folder_.get(), name, O_PATH | O_NOFOLLOW);
      if (!entry.is_open()) {
        // A name to create, unless a /proc link of the path stands for a file that exists: then
        // its text named no path to it.
        if (errno == ENOENT && pending_.empty() && !file_of_proc_link_) {
          return in_folder(std::move(folder_), std::move(name), FileDescriptor(), std::nullopt,
                           path_);
        }
        throw_cannot_open_for_writing(path_);
      }
      const struct stat status = status_of(entry, path_);
      if (S_ISLNK(status.st_mode)) {
        follow_link(name, entry, status);
      } else if (!pending_.empty()) {
        if (!S_ISDIR(status.st_mode)) throw_cannot_open_for_writing(path_);
        folder_ = std::move(entry);
      } else {
        check_file(entry, status);
        return in_folder(std::move(folder_), std::move(name), std::move(entry), status, path_);
      }
    }
  }

 private:
  // Goes on from the link open at `link`, named `name` in the folder held, of status `status`.
  void follow_link(const std::string& name, const FileDescriptor& link,
                   const struct stat& status) {
    if (++links_followed_ > kMaxLinksFollowed ||
        !trusted_in(status_of(folder_, path_), status.st_uid)) {
      throw_cannot_open_for_writing(path_);
    }
    if (is_on_proc(folder_)) {
      // The kernel's links there stand for a folder or a file (another mount namespace's root,
      // a folder unmounted or removed since) that their text need not name: the kernel opens it.
      FileDescriptor opened =
          open_in(folder_.get(), name, pending_.empty() ? O_PATH : O_PATH | O_DIRECTORY);
      if (!opened.is_open()) throw_cannot_open_for_writing(path_);
      if (!pending_.empty()) {
        folder_ = std::move(opened);
        return;
      }
      // A file comes without the folder that a save needs: the link's text must lead to this
      // very file, which it does not for one without a name or out of the caller's view.
      const struct stat file = status_of(opened, path_);
      if (!S_ISREG(file.st_mode)) throw_not_regular_file(path_);
      if (!file_of_proc_link_) file_of_proc_link_ = file;
    }
    const std::string target = link_target(link, static_cast<std::size_t>(status.st_size), path_);
    const std::deque<std::string> names = components_of(target);
    pending_.insert(pending_.begin(), names.begin(), names.end());
    if (target.front() == '/') folder_ = open_start(true, path_);
  }

  // Refuses the file of the folder held, open at `file` and of status `status`, where an open
  // for writing would: one the caller may not write (judged as open(2) judges it) or that another
  // user planted in a shared sticky folder.
  void check_file(const FileDescriptor& file, const struct stat& status) {
    if (!S_ISREG(status.st_mode)) throw_not_regular_file(path_);
    if (file_of_proc_link_ && !same_inode(status, *file_of_proc_link_)) {
      throw_cannot_open_for_writing(path_);
    }
    if (!trusted_in(status_of(folder_, path_), status.st_uid) || !may_write(file)) {
      throw_cannot_open_for_writing(path_);
    }
  }

  const std::string& path_;
  std::deque<std::string> pending_;  // the components still to follow
  // Every folder held is a real one, so that ".." in what follows means its parent.
  FileDescriptor folder_;
  int links_followed_ = 0;
  std::optional<struct stat> file_of_proc_link_;  // the file a /proc link at the end stands for
};

}  // namespace

bool WriteDestination::same_file(const WriteDestination& other) const noexcept {
  if (existing && other.existing && same_inode(*existing, *other.existing)) return true;
  return same_inode(folder_status, other.folder_status) && name == other.name;
}

WriteDestination resolve_write_destination(const std::string& path) {
  return Walk(path).to_the_end();
}

}  // namespace velquor::nn::core::files
