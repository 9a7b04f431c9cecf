#pragma once
// Optimizer state in a file of its own: exactly one optimizer-state stream (adam_moments.h; an
// empty file for SGD), as the ".opt.vqn" half of a checkpoint holds it.

#include <string>

#include "core/optimizer.h"

namespace velquor::nn::core {

// Replaces the file at `filepath` by the optimizer's state, whole or not at all
// (files/atomic_file.h). Throws std::invalid_argument for a path with a NUL byte
// (files/file_path.h), and std::runtime_error naming the file when it cannot be written.
void save_optimizer_state(const Optimizer& optimizer, const std::string& filepath);

// Loads the optimizer's state from the regular file at `filepath`. Returns false, changing
// nothing, when there is no file there. A path with a NUL byte throws std::invalid_argument
// (files/file_path.h). A file that the optimizer refuses (truncated, damaged, or not matching the
// bound parameters), or that holds bytes after the optimizer's state (any byte at all for SGD,
// whose state is empty), throws std::runtime_error with the reason followed by ": " and the
// path, and leaves the optimizer as it was; so does a path that is not a regular file or does
// not open (files/regular_file.h).
bool load_optimizer_state(Optimizer& optimizer, const std::string& filepath);

}  // namespace velquor::nn::core
