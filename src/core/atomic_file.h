#pragma once
// Writing a file so that it is replaced whole or not at all.
//
// The content goes to a temporary file in the same folder, which is flushed, closed and checked
// and only then renamed over `path`. A reader therefore finds either the previous file or the
// complete new one, never a half-written mix, and a failed write leaves the previous file as it
// was. Used for every file the engine writes (optimizer state, weights, checkpoints).

#include <functional>
#include <iosfwd>
#include <string>

namespace velquor::nn::core {

// Replaces the file at `path` by what `write` puts into the binary stream it is given. Throws
// std::runtime_error "Cannot open file for writing: " + path when the temporary file cannot be
// created, and "Cannot write file: " + path when writing, flushing, closing or renaming fails;
// an exception from `write` itself propagates. On every failure the temporary file is removed
// and `path` is untouched.
void write_file_atomically(const std::string& path,
                           const std::function<void(std::ostream&)>& write);

}  // namespace velquor::nn::core
