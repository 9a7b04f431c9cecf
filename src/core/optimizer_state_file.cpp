/*
 * Moves one optimizer's state between the optimizer and a file of its own: saving goes through
 * files::write_file_atomically, and loading reads the whole regular file into memory, lets the
 * optimizer parse those bytes and then refuses any byte left over.
 */
#include "core/optimizer_state_file.h"

#include <istream>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/files/atomic_file.h"
#include "core/files/regular_file.h"

namespace velquor::nn::core {

void save_optimizer_state(const Optimizer& optimizer, const std::string& filepath) {
  files::write_file_atomically(filepath, [&](std::ostream& out) { optimizer.save_state(out); });
}

bool load_optimizer_state(Optimizer& optimizer, const std::string& filepath) {
  std::optional<std::vector<char>> bytes = files::read_regular_file(filepath);
  if (!bytes) return false;
  files::ByteInput in(*bytes);
  try {
    optimizer.load_state(in);
  } catch (const std::runtime_error& error) {
    // Only std::runtime_error gains the path; std::invalid_argument and other exceptions pass
    // through unchanged.
    throw std::runtime_error(std::string(error.what()) + ": " + filepath);
  }
  // Adam and AdamW refuse such a state before they take it; SGD takes nothing from any.
  if (in.peek() != std::istream::traits_type::eof()) {
    throw std::runtime_error("Optimizer state file holds more than the optimizer's state: " +
                             filepath);
  }
  return true;
}

}  // namespace velquor::nn::core
