#pragma once
// Writing a file so that it is replaced whole or not at all.
//
// The content goes to a temporary file beside the file it replaces, which is written, synced,
// closed and checked and only then renamed over it; the folder is synced after the rename. A
// reader therefore finds either the previous file or the complete new one, never a half-written
// mix, and a failed write leaves the previous file as it was (a failed sync of the folder, after
// the rename, leaves the new one). Used for every file the engine writes (optimizer state,
// weights, checkpoints).
//
// NOTE [ What a write replaces ]
// A path that goes through symbolic links is written through them: the file replaced is the one
// that the path leads to, every link on the way (in any of its components) followed, and the
// temporary file is made in that file's folder, so the links stay and point at the new content.
// A link that leads nowhere gets its file created. As the kernel does, a link in a sticky folder
// that anyone may write to (/tmp) is followed only when it belongs to this process's user or to
// the folder's owner, wherever it stands in the path. The path is followed once, one component
// at a time from an open folder to the next, each link read from the very link checked; the
// folder it ends in stays open, and every later step (creating the temporary file, looking at
// the file replaced, linking, renaming, syncing) names files within that folder only. A path
// that another process changes meanwhile therefore does not steer the write: it lands in the
// folder that was checked, or fails. The kernel's links on /proc (/proc/<pid>/root and cwd,
// /proc/self/fd/<n>, also reached as /dev/fd/<n>) stand for a folder or a file rather than for
// their text: the kernel opens them, so the write goes into the very folder they stand for
// (another mount namespace's, one unmounted or removed since); one that stands for a file is
// followed by its text to find the file's folder, and refused where that does not lead to the
// very file (one deleted, never named, or out of the caller's view).
//
// An existing file is replaced only when the caller could open it for writing (judged as open(2)
// judges it: by the effective ids and groups, the file's ACL and the capabilities), and, as the
// kernel's protection of regular files does, not in a sticky folder that anyone may write to
// when it belongs neither to this process's user nor to the folder's owner: another user who
// planted it would own the new file. The access is judged on the very file found, by its
// descriptor: by faccessat2, or where that is refused (before Linux 5.8, or by a container's
// seccomp filter) by opening that file anew for writing through the kernel's /proc, changing
// nothing in it; where neither can be had (no faccessat2, and /proc not the kernel's), an
// existing file is not replaced. So writers that replace one path at once (processes or threads)
// each succeed, however often the others rename their files in meanwhile or exchange the path's
// name with another (renameat2's RENAME_EXCHANGE), and the path ends with a whole file of one of
// them. A member of a folder that a team may write to who swaps its names between the check and
// the rename can make the write replace a file that the caller could not have written (which
// they could remove themselves), so that is not promised.
//
// The new file never grants more than the one it replaces: it takes its owner and group
// wherever the caller may give them, its permission bits (rwx for owner, group and others, the
// group's cleared where the group cannot be kept) and its access ACL, or none where it had
// none; a new one gets what the umask (or the folder's default ACL) leaves of rw for all. The
// path gets a new file: other hard links of the file it replaces keep the previous content.
// Anything else at the path or at the end of its links (a directory, a device, a FIFO, a socket)
// is never replaced: the write is refused before any temporary file exists. The access ACL of
// the file replaced is read from that very file, opened anew through the kernel's /proc (checked
// to be the proc file system) or, without it, by its name; never through a /proc that is a plain
// folder. Where a lease holds that open up (or the open for writing that judges the access), the
// write waits for it as a reader does (regular_file.h), and a wait that the calling thread's wait
// check ends (wait_check.h; Ctrl-C, from Python) leaves every file of the set as it was.
//
// The temporary name is the file's name cut short as needed, followed by
// ".<process id>.<random number>.tmp", within the folder's limit on name length: random bits
// from the kernel, so that another user cannot take the names a save will try. A normal exit
// leaves no temporary file, even of a save in a thread that the exit does not wait for, unless a
// file system holds that save within a call past the exit's bounds, which leaves it as a kill
// does (see NOTE [ Names left at exit ], names_in_flight.h); a process killed during a write, or
// ended by _exit, can leave one. Every folder of a set is synced after the renames, the fsync
// made again where a signal interrupts it; a folder that the caller may not read cannot be
// opened to be synced, and is left to the system.

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace velquor::nn::core::files {

// Replaces the file at `path` by what `write` puts into the binary stream it is given (see NOTE
// [ What a write replaces ]). Throws std::invalid_argument "Path contains a NUL byte: ..."
// (file_path.h) before it looks at the path, std::runtime_error "Not a regular file: " + path
// for a path that leads to something else, "Cannot open file for writing: " + path when the path
// cannot be followed, its file may not be written or was planted by another user in a sticky
// folder, or the temporary file cannot be created, and
// "Cannot write file: " + path when the permissions of the file replaced cannot be read or
// given, or writing, syncing the file, closing or renaming fails; an exception from `write`
// itself propagates, as does one that the wait check throws (wait_check.h). On every such failure
// the temporary file is removed and the file at `path` is untouched. A failed sync of the folder
// after the rename throws std::runtime_error "Cannot sync the folder of a file written: it is in
// place but may not survive a power cut: " + path: the new file is in place, but a power cut may
// yet bring the previous one back.
void write_file_atomically(const std::string& path,
                           const std::function<void(std::ostream&)>& write);

// One file of a set written together.
struct FileWrite {
  std::string path;
  std::function<void(std::ostream&)> write;
};

// Writes every file of `files` to its temporary file and checks them all before it renames any.
// Then each file but the last that the set replaces gets a second name beside it: a hard link,
// checked to be a regular file (the one the path was found to hold, or one that another writer
// renamed over it since), or, where the file cannot have one more link, a copy of the very file
// found (opened without following a link and checked to be it) with exactly its owner, group and
// permissions. A file that can be kept aside neither way refuses the set with "Cannot write file: "
// + path before any rename. Then the files are renamed into place one after the other, so every
// path holds a file all the while. A failure, thrown as `write_file_atomically` does, puts back
// what the earlier renames replaced, so that every path holds what it held before; a file that
// cannot be put back stays beside its path under a temporary name rather than being lost. Once all
// are renamed, every folder of the set is synced, whichever fails; a failure then throws the sync
// error of `write_file_atomically` for the first path whose folder failed, and every file of the
// set is new. Paths that lead to one file (one file there now, or one name in one folder) throw
// std::runtime_error "Two paths lead to one file: <first> and <second>" before anything is written.
void write_files_atomically(const std::vector<FileWrite>& files);

}  // namespace velquor::nn::core::files
