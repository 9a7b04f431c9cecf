#pragma once
// Checkpoints: a model's named tensors and its optimizer's state as a pair of files named after
// one base path, base + ".weights.vqn" (the weights file, weights_file.h) and base + ".opt.vqn"
// (the optimizer-state stream, empty for SGD). Neither holds the learning rate, a scheduler or
// anything of a traced graph.

#include <string>

#include "core/layer.h"
#include "core/optimizer.h"

namespace velquor::nn::core {

inline constexpr const char* kWeightsSuffix = ".weights.vqn";
inline constexpr const char* kOptimizerSuffix = ".opt.vqn";

// Writes both files as one set (write_files_atomically, atomic_file.h), so a failure leaves the
// previous pair as it was. Throws std::invalid_argument for a model with names that collide
// (distinct_named_parameters, module.h) before anything is written, and std::runtime_error
// "Cannot open file for writing: <path>", "Not a regular file: <path>" or "Cannot write file:
// <path>".
void save_checkpoint(Layer& model, const Optimizer& optimizer, const std::string& base_filepath);

// Loads whichever of the two files exists, silently skipping one that is not there. Weights
// entries whose names the model lacks or whose shapes differ are passed over. A model with names
// that collide throws std::invalid_argument before any file is read. A path that is there but is
// not a regular file or does not open, a file that is damaged, or a state the optimizer refuses,
// throws std::runtime_error naming the file; both files are checked before either is applied,
// so the model and the optimizer are then left as they were.
void load_checkpoint(Layer& model, Optimizer& optimizer, const std::string& base_filepath);

}  // namespace velquor::nn::core
