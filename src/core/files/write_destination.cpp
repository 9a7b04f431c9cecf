#include "core/files/write_destination.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <utility>

#include "core/files/file_errors.h"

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

// Whether a link owned by `link_owner` in the folder of status `folder` may be followed, by the
// rule the kernel applies to links it follows itself: in a sticky folder that anyone may write
// to (/tmp), only a link of this process's user or of the folder's owner, so that another user's
// link cannot redirect a save.
bool may_follow(const struct stat& folder, uid_t link_owner) {
  const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !shared || link_owner == ::geteuid() || link_owner == folder.st_uid;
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

WriteDestination in_folder(FileDescriptor folder, std::string name, FileDescriptor file,
                           std::optional<struct stat> existing, const std::string& path) {
  const struct stat folder_status = status_of(folder, path);
  return {std::move(folder), folder_status, std::move(name), std::move(file), existing};
}

WriteDestination follow(const std::string& path) {
  std::deque<std::string> pending = components_of(path);
  if (pending.empty()) throw_cannot_open_for_writing(path);
  // Every folder held is a real one, so that ".." in what follows means its parent.
  FileDescriptor folder = open_start(path.front() == '/', path);
  for (int followed = 0;;) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    FileDescriptor entry = open_in(folder.get(), name, O_PATH | O_NOFOLLOW);
    if (!entry.is_open()) {
      if (errno == ENOENT && pending.empty()) {
        return in_folder(std::move(folder), std::move(name), FileDescriptor(), std::nullopt, path);
      }
      throw_cannot_open_for_writing(path);
    }
    const struct stat status = status_of(entry, path);
    if (S_ISLNK(status.st_mode)) {
      if (++followed > kMaxLinksFollowed || !may_follow(status_of(folder, path), status.st_uid)) {
        throw_cannot_open_for_writing(path);
      }
      const std::string target = link_target(entry, static_cast<std::size_t>(status.st_size), path);
      const std::deque<std::string> names = components_of(target);
      pending.insert(pending.begin(), names.begin(), names.end());
      if (target.front() == '/') folder = open_start(true, path);
    } else if (!pending.empty()) {
      if (!S_ISDIR(status.st_mode)) throw_cannot_open_for_writing(path);
      folder = std::move(entry);
    } else {
      if (!S_ISREG(status.st_mode)) throw_not_regular_file(path);
      // A file that an open for writing would refuse is not replaced behind its back.
      if (::faccessat(folder.get(), name.c_str(), W_OK, AT_EACCESS) != 0) {
        throw_cannot_open_for_writing(path);
      }
      return in_folder(std::move(folder), std::move(name), std::move(entry), status, path);
    }
  }
}

}  // namespace

bool WriteDestination::same_file(const WriteDestination& other) const noexcept {
  if (existing && other.existing && same_inode(*existing, *other.existing)) return true;
  return same_inode(folder_status, other.folder_status) && name == other.name;
}

WriteDestination resolve_write_destination(const std::string& path) {
  WriteDestination destination = follow(path);
  // Where the kernel finds a file at the path, it must be the one found here: a save never
  // creates or replaces a file that the path does not lead to.
  struct stat seen {};
  if (::stat(path.c_str(), &seen) == 0 &&
      !(destination.existing && same_inode(seen, *destination.existing))) {
    throw_cannot_open_for_writing(path);
  }
  return destination;
}

}  // namespace velquor::nn::core::files
