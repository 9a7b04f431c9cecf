#pragma once
// The errors of the engine's file readers and writers, each a std::runtime_error whose message
// ends with the path the caller gave, so that every reader and writer words one fault alike.

#include <stdexcept>
#include <string>

namespace velquor::nn::core::files {

[[noreturn]] inline void throw_not_regular_file(const std::string& path) {
  throw std::runtime_error("Not a regular file: " + path);
}

[[noreturn]] inline void throw_cannot_open_for_reading(const std::string& path) {
  throw std::runtime_error("Cannot open file for reading: " + path);
}

[[noreturn]] inline void throw_cannot_read(const std::string& path) {
  throw std::runtime_error("Cannot read file: " + path);
}

[[noreturn]] inline void throw_cannot_open_for_writing(const std::string& path) {
  throw std::runtime_error("Cannot open file for writing: " + path);
}

[[noreturn]] inline void throw_cannot_write(const std::string& path) {
  throw std::runtime_error("Cannot write file: " + path);
}

// After the renames: the files are in place, but a power cut may yet take the save back.
[[noreturn]] inline void throw_not_synced(const std::string& path) {
  throw std::runtime_error(
      "Cannot sync the folder of a file written: it is in place but may not survive a power "
      "cut: " + path);
}

}  // namespace velquor::nn::core::files
