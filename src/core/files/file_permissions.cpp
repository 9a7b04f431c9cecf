#include "core/files/file_permissions.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velquor::nn::core::files {
namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";

bool no_attribute(int error) { return error == ENODATA || error == ENOTSUP; }

}  // namespace

std::optional<FilePermissions> FilePermissions::of(int file, const struct stat& status) {
  // An O_PATH descriptor reads no attribute itself; its /proc entry leads to the very file it
  // holds, whatever its name holds by now.
  const std::string file_link = "/proc/self/fd/" + std::to_string(file);
  for (;;) {
    const ssize_t size = ::getxattr(file_link.c_str(), kAccessAcl, nullptr, 0);
    if (size < 0) {
      if (no_attribute(errno)) return FilePermissions(status, std::nullopt);
      return std::nullopt;
    }
    std::string acl(static_cast<std::size_t>(size), '\0');
    const ssize_t read = ::getxattr(file_link.c_str(), kAccessAcl, acl.data(), acl.size());
    if (read >= 0) {
      acl.resize(static_cast<std::size_t>(read));
      return FilePermissions(status, std::move(acl));
    }
    if (errno != ERANGE) return std::nullopt;  // on ERANGE it grew meanwhile: ask again
  }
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
