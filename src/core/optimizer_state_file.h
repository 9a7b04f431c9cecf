#pragma once
// Optimizer state in a file of its own: exactly one optimizer-state stream (adam_moments.h; an
// empty file for SGD), as the ".opt.vqn" half of a checkpoint holds it.

#include <string>

#include "core/optimizer.h"

namespace velquor::nn::core {

// Replaces the file at `filepath` by the optimizer's state, whole or not at all
// (atomic_file.h). Throws std::runtime_error naming the file when it cannot be written.
void save_optimizer_state(const Optimizer& optimizer, const std::string& filepath);

// Loads the optimizer's state from `filepath`. Returns false, changing nothing, when the file
// does not open. A file that the optimizer refuses (truncated, damaged, or not matching the
// bound parameters) throws std::runtime_error with the reason followed by ": " and the path, and
// leaves the optimizer as it was.
bool load_optimizer_state(Optimizer& optimizer, const std::string& filepath);

}  // namespace velquor::nn::core
