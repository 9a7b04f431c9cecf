#pragma once
// The permissions that a new file takes over from the file it replaces: owner, group, permission
// bits (rwx for owner, group and others) and access ACL, given so that the new file never grants
// more than the old one did. For the atomic writer; callers use atomic_file.h.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>

#include "core/files/write_destination.h"

namespace velquor::nn::core::files {

class FilePermissions {
 public:
  // How a new file must take them.
  enum class Owners {
    kWherePossible,  // an owner or a group that the caller may not give stays the caller's
    kExactly,        // nothing less than the old owner and group
  };

  // Those of the file that `destination` holds (it must hold one), its ACL read from that very
  // file opened anew (kernel_proc.h) or, without the kernel's /proc, opened for reading by its
  // name; nothing when its ACL cannot be read so.
  static std::optional<FilePermissions> of(const WriteDestination& destination);

  // Gives them to the file open for writing at `descriptor`, and tells whether it could. Where
  // the old group cannot be given, the group's bits are cleared: the caller's group gets nothing
  // that the old group had.
  bool give_to(int descriptor, Owners owners) const;

 private:
  FilePermissions(const struct stat& status, std::optional<std::string> access_acl)
      : status_(status), access_acl_(std::move(access_acl)) {}

  struct stat status_;
  std::optional<std::string> access_acl_;  // the attribute's bytes; none when the file has none
};

}  // namespace velquor::nn::core::files
