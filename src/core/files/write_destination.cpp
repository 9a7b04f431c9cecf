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

namespace fs = std::filesystem;

// As many links as the kernel follows in one path.
constexpr int kMaxLinksFollowed = 40;

const char* folder_name(const fs::path& folder) { return folder.empty() ? "." : folder.c_str(); }

// Whether a link in `folder` owned by `link_owner` may be followed, by the rule the kernel
// applies to links it follows itself: in a sticky folder that anyone may write to (/tmp), only a
// link of this process's user or of the folder's owner, so that another user's link cannot
// redirect a save.
bool may_follow(const fs::path& folder, uid_t link_owner) {
  struct stat status {};
  if (::stat(folder_name(folder), &status) != 0) return false;
  const bool shared = (status.st_mode & S_ISVTX) != 0 && (status.st_mode & S_IWOTH) != 0;
  return !shared || link_owner == ::geteuid() || link_owner == status.st_uid;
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

std::string link_target(const fs::path& link, const std::string& path) {
  std::error_code error;
  std::string target = fs::read_symlink(link, error).string();
  if (error || target.empty()) throw_cannot_open_for_writing(path);
  return target;
}

WriteDestination in_folder(fs::path file, const fs::path& folder,
                           std::optional<struct stat> existing, const std::string& path) {
  struct stat status {};
  if (::stat(folder_name(folder), &status) != 0) throw_cannot_open_for_writing(path);
  return {std::move(file), existing, status.st_dev, status.st_ino};
}

}  // namespace

bool WriteDestination::same_file(const WriteDestination& other) const noexcept {
  if (existing && other.existing && existing->st_dev == other.existing->st_dev &&
      existing->st_ino == other.existing->st_ino) {
    return true;
  }
  return folder_device == other.folder_device && folder_inode == other.folder_inode &&
         path.filename() == other.path.filename();
}

WriteDestination resolve_write_destination(const std::string& path) {
  std::deque<std::string> pending = components_of(path);
  if (pending.empty()) throw_cannot_open_for_writing(path);
  // Every folder taken into it is a real one, so that ".." in what follows means its parent.
  fs::path folder = path.front() == '/' ? "/" : "";
  for (int followed = 0;;) {
    const fs::path current = folder / pending.front();
    pending.pop_front();
    struct stat status {};
    if (::lstat(current.c_str(), &status) != 0) {
      if (errno == ENOENT && pending.empty()) return in_folder(current, folder, std::nullopt, path);
      throw_cannot_open_for_writing(path);
    }
    if (S_ISLNK(status.st_mode)) {
      if (++followed > kMaxLinksFollowed || !may_follow(folder, status.st_uid)) {
        throw_cannot_open_for_writing(path);
      }
      const std::string target = link_target(current, path);
      const std::deque<std::string> names = components_of(target);
      pending.insert(pending.begin(), names.begin(), names.end());
      if (target.front() == '/') folder = "/";
    } else if (!pending.empty()) {
      if (!S_ISDIR(status.st_mode)) throw_cannot_open_for_writing(path);
      folder = current;
    } else {
      if (!S_ISREG(status.st_mode)) throw_not_regular_file(path);
      // A file that an open for writing would refuse is not replaced behind its back.
      if (::faccessat(AT_FDCWD, current.c_str(), W_OK, AT_EACCESS) != 0) {
        throw_cannot_open_for_writing(path);
      }
      return in_folder(current, folder, status, path);
    }
  }
}

}  // namespace velquor::nn::core::files
