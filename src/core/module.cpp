#include "core/module.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include "autograd/current_tape.h"
#include "autograd/tape.h"
#include "core/weights_file.h"

namespace velquor::nn::core {

using autograd::CurrentTapeGuard;
using autograd::Tape;

namespace {

// Every layer below `root`, each once: children may be shared.
std::vector<Layer*> descendants(const Module& root) {
  std::vector<Layer*> found;
  std::unordered_set<const Layer*> seen{&root};
  std::vector<const Module*> pending{&root};
  while (!pending.empty()) {
    const Module* const module = pending.back();
    pending.pop_back();
    for (const Module::Child& child : module->children()) {
      Layer* const layer = child.second.get();
      if (!seen.insert(layer).second) continue;
      found.push_back(layer);
      if (const auto* const child_module = dynamic_cast<const Module*>(layer)) {
        pending.push_back(child_module);
      }
    }
  }
  return found;
}

}  // namespace

std::shared_ptr<Layer> Module::register_module(std::string name, std::shared_ptr<Layer> layer) {
  if (layer == nullptr) throw std::invalid_argument("Cannot register a null layer");
  if (const auto* module = dynamic_cast<const Module*>(layer.get());
      module && module->reaches(this)) {
    throw std::invalid_argument("Cannot register a module inside itself or one of its descendants");
  }
  children_.emplace_back(std::move(name), layer);
  return layer;
}

bool Module::reaches(const Layer* layer) const {
  const std::vector<Layer*> below = descendants(*this);
  return layer == this || std::find(below.begin(), below.end(), layer) != below.end();
}

ParameterList Module::parameters() {
  // A layer shared by two children (or registered twice) would otherwise be listed twice: an
  // optimizer would step it twice per step and the regularizer count it twice.
  ParameterList result;
  std::unordered_set<const Tensor*> listed;
  for (const Child& child : children_) {
    for (Tensor* const tensor : child.second->parameters()) {
      if (listed.insert(tensor).second) result.push_back(tensor);
    }
  }
  return result;
}

NamedParameters Module::named_parameters() {
  NamedParameters result;
  for (const auto& [name, layer] : children_) {
    for (const auto& [key, tensor] : layer->named_parameters()) result[name + "." + key] = tensor;
  }
  return result;
}

void Module::train(bool mode) {
  Layer::train(mode);
  for (const Child& child : children_) child.second->train(mode);
}

namespace {

// Evaluation mode for its lifetime: every layer of the model gets back the mode it had, its own
// (a dropout set apart with eval() in a training model stays apart), however the scope ends, so
// that a failed inference cannot leave later training without dropout and with frozen
// batch-normalization statistics.
class InferenceModeScope {
 public:
  explicit InferenceModeScope(Module& model) : modes_(modes_of(model)) { model.train(false); }
  InferenceModeScope(const InferenceModeScope&) = delete;
  InferenceModeScope& operator=(const InferenceModeScope&) = delete;
  ~InferenceModeScope() {
    // Layer::train sets one layer's flag; a module's own train would pass it down to children
    // whose modes differ from its own.
    for (const auto& [layer, training] : modes_) layer->Layer::train(training);
  }

 private:
  using LayerMode = std::pair<Layer*, bool>;

  static std::vector<LayerMode> modes_of(Module& model) {
    std::vector<LayerMode> modes{{&model, model.training()}};
    for (Layer* const layer : descendants(model)) modes.emplace_back(layer, layer->training());
    return modes;
  }

  const std::vector<LayerMode> modes_;
};

}  // namespace

Tensor Module::predict(const Tensor& X) {
  const InferenceModeScope inference(*this);
  // Shared, so that a reference the binding layer hands out to one of its pool tensors can keep it.
  const auto tape = std::make_shared<Tape>(false);
  const CurrentTapeGuard guard(tape.get());
  Tensor* const out = forward(tape->push_tensor(X, false));
  if (out == nullptr) throw std::runtime_error("Module.forward returned no tensor");
  Tensor result(out->shape);
  autograd::copy_floats(out->data.data(), std::min(out->data.size(), result.data.size()), result.data.data());
  return result;
}

void Module::save_weights(const std::string& filepath) {
  save_weights_file(filepath, distinct_named_parameters(*this));
}

void Module::load_weights(const std::string& filepath) {
  load_weights_file(filepath, distinct_named_parameters(*this));
}

NamedParameters distinct_named_parameters(Layer& model) {
  const auto* const module = dynamic_cast<const Module*>(&model);
  if (module == nullptr) return model.named_parameters();
  // The keys of Module::named_parameters, gathered the same way, child module by child module.
  NamedParameters result;
  for (const auto& [name, layer] : module->children()) {
    for (const auto& [key, tensor] : distinct_named_parameters(*layer)) {
      const auto [entry, inserted] = result.emplace(name + "." + key, tensor);
      if (!inserted && entry->second != tensor) {
        throw std::invalid_argument("Two tensors of the model share the name: " + entry->first);
      }
    }
  }
  return result;
}

}  // namespace velquor::nn::core
