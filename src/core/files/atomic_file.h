#pragma once
// Writing a file so that it is replaced whole or not at all.
//
// The content goes to a temporary file beside the file it replaces, which is written, synced,
// closed and checked and only then renamed over it. A reader therefore finds either the previous
// file or the complete new one, never a half-written mix, and a failed write leaves the previous
// file as it was. Used for every file the engine writes (optimizer state, weights, checkpoints).
//
// NOTE [ What a write replaces ]
// A path that goes through symbolic links is written through them: the file replaced is the one
// that the path leads to, every link on the way (in any of its components) followed, and the
// temporary file is made in that file's folder, so the links stay and point at the new content.
// A link that leads nowhere gets its file created. As the kernel does, a link in a sticky folder
// that anyone may write to (/tmp) is followed only when it belongs to this process's user or to
// the folder's owner, wherever it stands in the path. An existing file is replaced only when the
// caller could open it for writing (judged by the effective ids, as open(2) judges them); the new
// file keeps its owner and group wherever the caller may give them, and its permission bits (rwx
// for owner, group and others); a new one gets those that the umask leaves of rw for all. The
// path gets a new file: other hard links of the file it replaces keep the previous content.
// Anything else at the path or at the end of its links (a directory, a device, a FIFO, a socket)
// is never replaced: the write is refused before any temporary file exists. The path is looked
// at once, before the content is written; a path that another process changes meanwhile is not
// followed again. The temporary name is the file's name cut short as needed, followed by the
// process id and a sequence number, and stays within the folder's limit on name length.

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace velquor::nn::core::files {

// Replaces the file at `path` by what `write` puts into the binary stream it is given (see NOTE
// [ What a write replaces ]). Throws std::invalid_argument "Path contains a NUL byte: ..."
// (file_path.h) before it looks at the path, std::runtime_error "Not a regular file: " + path
// for a path that leads to something else, "Cannot open file for writing: " + path when the path
// cannot be followed, its file may not be written or the temporary file cannot be created, and
// "Cannot write file: " + path when writing, syncing, closing or renaming fails; an exception
// from `write` itself propagates. On every failure the temporary file is removed and the file at
// `path` is untouched.
void write_file_atomically(const std::string& path,
                           const std::function<void(std::ostream&)>& write);

// One file of a set written together.
struct FileWrite {
  std::string path;
  std::function<void(std::ostream&)> write;
};

// Writes every file of `files` to its temporary file and checks them all before it renames any,
// then renames them into place one after the other, each but the last after giving the file it
// replaces a second name beside it: a hard link, or a copy where the file cannot have one more
// link ("Cannot write file: " + path when it cannot be copied either, for one that the caller
// may not read). So every path holds a file all the while. A failure, thrown as
// `write_file_atomically` does, puts back what the earlier renames replaced, so that every path
// holds what it held before; a file that cannot be put back stays beside its path under a
// temporary name rather than being lost. Paths that lead to one file (one file there now, or one
// name in one folder) throw std::runtime_error "Two paths lead to one file: <first> and
// <second>" before anything is written.
void write_files_atomically(const std::vector<FileWrite>& files);

}  // namespace velquor::nn::core::files
