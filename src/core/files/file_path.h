#pragma once
// The check that every call taking a file path makes before it touches a file.
//
// The system calls read a path only up to its first NUL byte, so a path that holds one would
// name another file than the one the caller wrote ("w\0.vqn" would be "w").

#include <string>

namespace velquor::nn::core::files {

// Throws std::invalid_argument "Path contains a NUL byte: " followed by `path` with each NUL byte
// shown as the two characters \0, when `path` holds one.
void check_path(const std::string& path);

}  // namespace velquor::nn::core::files
