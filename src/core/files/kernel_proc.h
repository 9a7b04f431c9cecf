#pragma once
// Opening anew the very file that a descriptor holds, through the kernel's /proc/self/fd. A path
// such as /proc/self/fd/3 is looked up from the root like any other, and where /proc is not the
// kernel's (not mounted, or a plain folder of a tree that someone else made, in a chroot or a
// container) its entries can lead anywhere; so the folder is checked to be on the kernel's proc
// file system, and the file opened to be the one the descriptor holds. For the file readers and
// the atomic writer, whose walk also asks `is_on_proc` of the folders its links stand in.

#include <optional>

#include "core/files/file_descriptor.h"

namespace velquor::nn::core::files {

// Whether the folder open at `folder` is on the kernel's proc file system, whose links stand for
// folders and files rather than for their text.
bool is_on_proc(const FileDescriptor& folder);

// Opens the file open at `file` (a descriptor opened with O_PATH will do), a regular file, with
// `flags`, as open(2) would open it: permissions are checked, and an open that a lease holds up
// waits until the holder lets go or the kernel breaks the lease. It waits by tries that do not
// block, with pauses of up to 50 ms, and runs the calling thread's wait check (wait_check.h)
// between them: what that throws ends the wait and propagates. The descriptor comes back with
// O_NONBLOCK set, which changes nothing for a regular file. Nothing when the kernel's
// /proc/self/fd cannot be used; otherwise a descriptor that is open, or not with errno set.
std::optional<FileDescriptor> reopen_through_proc(const FileDescriptor& file, int flags);

}  // namespace velquor::nn::core::files
