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

// Writes both files as one set (files::write_files_atomically, files/atomic_file.h), so a failure
// leaves the previous pair as it was, and a load meanwhile finds each file, old or new. Before
// anything is written, throws std::invalid_argument for a base path with a NUL byte
// (files/file_path.h) or a model with names that collide (distinct_named_parameters, module.h), and
// std::runtime_error "Two paths lead to one file: <weights path> and <state path>" for a pair whose
// two names lead to one file; then std::runtime_error "Cannot open file for writing: <path>", "Not
// a regular file: <path>" or "Cannot write file: <path>". Only a failed sync of a folder after
// both renames, "Cannot sync the folder of a file written: it is in place but may not survive a
// power cut: <path>", comes with the new pair in place.
void save_checkpoint(Layer& model, const Optimizer& optimizer, const std::string& base_filepath);

// Loads whichever of the two files exists, silently skipping one that is not there. Weights
// entries whose names the model lacks or whose shapes differ are passed over. A base path with a
// NUL byte or a model with names that collide throws std::invalid_argument before any file is
// read. A load that overlaps a save may find one file of the pair old and the other new. A path
// that is there but is not a regular file or does not open, a file that is damaged, or a state
// the optimizer refuses, throws std::runtime_error naming the file; both files are checked
// before either is applied, so the model and the optimizer are then left as they were.
void load_checkpoint(Layer& model, Optimizer& optimizer, const std::string& base_filepath);

}  // namespace velquor::nn::core
