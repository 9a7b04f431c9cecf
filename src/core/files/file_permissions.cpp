#include "core/files/file_permissions.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/files/kernel_proc.h"

namespace velquor::nn::core::files {
namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";

bool no_attribute(int error) { return error == ENODATA || error == ENOTSUP; }

// The access ACL of the file open at `descriptor`, as getxattr(2) gives it: the attribute's
// bytes, or none when the file has none; false when it cannot be read.
bool read_access_acl(int descriptor, std::optional<std::string>& acl) {
  for (;;) {
    const ssize_t size = ::fgetxattr(descriptor, kAccessAcl, nullptr, 0);
    if (size < 0) {
      acl.reset();
      return no_attribute(errno);
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    const ssize_t read = ::fgetxattr(descriptor, kAccessAcl, bytes.data(), bytes.size());
    if (read >= 0) {
      bytes.resize(static_cast<std::size_t>(read));
      acl = std::move(bytes);
      return true;
    }
    if (errno != ERANGE) return false;  // on ERANGE it grew meanwhile: ask again
  }
}

// The file that `destination` holds, open so that its attributes can be read (an O_PATH
// descriptor reads none), and not truncated: through the kernel's /proc, which opens the very
// file held, for reading or, where the caller may only write it, for writing; without that /proc,
// by its name for reading, where the name still holds that file.
FileDescriptor open_replaced_file(const WriteDestination& destination) {
  if (std::optional<FileDescriptor> file =
          reopen_through_proc(destination.file, O_RDONLY | O_NOCTTY)) {
    if (file->is_open() || errno != EACCES) return std::move(*file);
    return reopen_through_proc(destination.file, O_WRONLY | O_NOCTTY).value_or(FileDescriptor());
  }
  FileDescriptor file(::openat(destination.folder.get(), destination.name.c_str(),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!file.is_open() || ::fstat(file.get(), &status) != 0 ||
      !same_inode(status, *destination.existing)) {
    return FileDescriptor();
  }
  return file;
}

}  // namespace

std::optional<FilePermissions> FilePermissions::of(const WriteDestination& destination) {
  const FileDescriptor file = open_replaced_file(destination);
  std::optional<std::string> acl;
  if (!file.is_open() || !read_access_acl(file.get(), acl)) return std::nullopt;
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
