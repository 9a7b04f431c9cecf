/*
 * Saves and loads a model's distinct named tensors and its optimizer's state as two files named
 * from one base path. A save gives both writers to one atomic set write. A load first checks the
 * weights file into pending weights, then lets the optimizer take its state, and only then applies
 * the weights.
 */
#include "core/checkpoint.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/files/atomic_file.h"
#include "core/files/file_path.h"
#include "core/files/regular_file.h"
#include "core/module.h"
#include "core/optimizer_state_file.h"
#include "core/weights_file.h"

namespace velquor::nn::core {

void save_checkpoint(Layer& model, const Optimizer& optimizer, const std::string& base_filepath) {
  files::check_path(base_filepath);
  const NamedParameters tensors = distinct_named_parameters(model);
  files::write_files_atomically({
      {base_filepath + kWeightsSuffix, [&](std::ostream& out) { write_weights(out, tensors); }},
      {base_filepath + kOptimizerSuffix, [&](std::ostream& out) { optimizer.save_state(out); }},
  });
}

void load_checkpoint(Layer& model, Optimizer& optimizer, const std::string& base_filepath) {
  files::check_path(base_filepath);
  const NamedParameters tensors = distinct_named_parameters(model);
  const std::string weights_path = base_filepath + kWeightsSuffix;
  std::optional<PendingWeights> weights;
  // A weights file that is not there gives no bytes, so no weights are prepared or applied.
  if (std::optional<std::vector<char>> bytes = files::read_regular_file(weights_path)) {
    // Nothing reaches the model here; entries whose shapes differ are passed over rather than
    // refused.
    weights = prepare_weights(std::move(*bytes), tensors, ShapeMismatch::kSkip, weights_path);
  }
  // The optimizer takes its state whole or not at all, so once it has, nothing can fail.
  load_optimizer_state(optimizer, base_filepath + kOptimizerSuffix);
  if (weights) weights->apply();
}

}  // namespace velquor::nn::core
