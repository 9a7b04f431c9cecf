/*
 * Refuses any path that holds a NUL byte, before a system call could cut it short there.
 */
#include "core/files/file_path.h"

#include <stdexcept>

namespace velquor::nn::core::files {

void check_path(const std::string& path) {
  if (path.find('\0') == std::string::npos) return;
  std::string shown;
  // Each NUL becomes the two characters \0, so "w\0.vqn" shows in full rather than as "w".
  for (const char c : path) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  throw std::invalid_argument("Path contains a NUL byte: " + shown);
}

}  // namespace velquor::nn::core::files
