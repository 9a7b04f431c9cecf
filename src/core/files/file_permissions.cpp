#include "core/files/file_permissions.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velquor::nn::core::files {
namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";

bool no_attribute(int error) { return error == ENODATA || error == ENOTSUP; }

// The access ACL that `read_into(buffer, size)` reads, as getxattr(2) does: the attribute's
// bytes, or none when the file has none; false when it cannot be read.
template <class Read>
bool read_access_acl(Read read_into, std::optional<std::string>& acl) {
  for (;;) {
    const ssize_t size = read_into(nullptr, 0);
    if (size < 0) {
      acl.reset();
      return no_attribute(errno);
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    const ssize_t read = read_into(bytes.data(), bytes.size());
    if (read >= 0) {
      bytes.resize(static_cast<std::size_t>(read));
      acl = std::move(bytes);
      return true;
    }
    if (errno != ERANGE) return false;  // on ERANGE it grew meanwhile: ask again
  }
}

}  // namespace

std::optional<FilePermissions> FilePermissions::of(const WriteDestination& destination) {
  std::optional<std::string> acl;
  // An O_PATH descriptor reads no attribute itself; its /proc entry leads to the very file it
  // holds, whatever its name holds by now.
  const std::string file_link = "/proc/self/fd/" + std::to_string(destination.file.get());
  const bool read = read_access_acl(
      [&](char* buffer, std::size_t size) {
        return ::getxattr(file_link.c_str(), kAccessAcl, buffer, size);
      },
      acl);
  if (read) return FilePermissions(*destination.existing, std::move(acl));
  if (errno != ENOENT) return std::nullopt;
  // Without /proc, through the file opened for reading, where it is the one found.
  const FileDescriptor file(::openat(destination.folder.get(), destination.name.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!file.is_open() || ::fstat(file.get(), &status) != 0 ||
      !same_inode(status, *destination.existing) ||
      !read_access_acl(
          [&](char* buffer, std::size_t size) {
            return ::fgetxattr(file.get(), kAccessAcl, buffer, size);
          },
          acl)) {
    return std::nullopt;
  }
  return FilePermissions(*destination.existing, std::move(acl));
}
bool FilePermissions::give_to(int descriptor, Owners owners) const {
  const bool group_kept = ::fchown(descriptor, static_cast<uid_t>(-1), status_.st_gid) == 0;
  if (!group_kept && errno != EPERM) return false;
  const bool owner_kept = ::fchown(descriptor, status_.st_uid, static_cast<gid_t>(-1)) == 0;
  if (!owner_kept && errno != EPERM) return false;
  if (owners == Owners::kExactly && !(group_kept && owner_kept)) return false;
  // The ACL goes first: setting one sets the group's bits to its mask, which the mode then sets.
  if (access_acl_) {
    if (::fsetxattr(descriptor, kAccessAcl, access_acl_->data(), access_acl_->size(), 0) != 0) {
      return false;
    }
  } else if (::fremovexattr(descriptor, kAccessAcl) != 0 && !no_attribute(errno)) {
    return false;  // one the folder's default ACL gave it would grant what the old file did not
  }
  mode_t mode = status_.st_mode & 0777;
  if (!group_kept) mode &= ~static_cast<mode_t>(S_IRWXG);
  return ::fchmod(descriptor, mode) == 0;
}

}  // namespace velquor::nn::core::files
