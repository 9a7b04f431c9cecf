#include "core/optimizer_state_file.h"

#include <fstream>
#include <stdexcept>

#include "core/atomic_file.h"

namespace velquor::nn::core {

void save_optimizer_state(const Optimizer& optimizer, const std::string& filepath) {
  write_file_atomically(filepath, [&](std::ostream& out) { optimizer.save_state(out); });
}

bool load_optimizer_state(Optimizer& optimizer, const std::string& filepath) {
  std::ifstream in(filepath, std::ios::binary);
  if (!in.is_open()) return false;
  try {
    optimizer.load_state(in);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(std::string(error.what()) + ": " + filepath);
  }
  return true;
}

}  // namespace velquor::nn::core
