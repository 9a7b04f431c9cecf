#pragma once
// Module: a model composed of named child layers, which may themselves be modules.
//
// A module owns its children through shared pointers, gathers their parameters (in registration
// order, each tensor once) and named parameters (under dotted names, every name of a shared
// layer), and passes its training mode down to them.
// `forward` is supplied by a subclass (from Python, through the binding layer's trampoline).
// Children form a tree or a DAG, never a cycle: `register_module` refuses a registration that
// would make a module its own descendant.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/layer.h"

namespace velquor::nn::core {

class Module : public Layer {
 public:
  using Child = std::pair<std::string, std::shared_ptr<Layer>>;

  Tensor* forward(Tensor* input) override = 0;

  // Appends (name, layer) to the children and returns `layer`. Repeated names and the same layer
  // twice are accepted. Throws std::invalid_argument for a null layer and for a layer that is this
  // module or has it among its descendants.
  std::shared_ptr<Layer> register_module(std::string name, std::shared_ptr<Layer> layer);

  // The children's lists concatenated in registration order, each tensor only at its first
  // place: a layer registered twice is listed once.
  ParameterList parameters() override;
  // Every child entry under child name + "." + its key; for equal keys the later child wins.
  NamedParameters named_parameters() override;
  // Sets this module's mode and every child's, recursively.
  void train(bool mode) override;

  // Detached inference: runs `forward` in evaluation mode on a private non-recording tape made
  // current for the call, gives every layer of the model (this module included) back the mode it
  // had, its own, and the previous current tape back, and returns an owned copy of the output.
  // Both are restored also when `forward` throws. Throws std::runtime_error if `forward` returns
  // no tensor.
  Tensor predict(const Tensor& X);

  // The weights file of distinct_named_parameters(*this) (weights_file.h). Both throw
  // std::invalid_argument, before the file is touched, for a model with names that collide or a
  // path with a NUL byte, and std::runtime_error for a file that does not open or a path that
  // is not a regular file; load_weights also for a damaged file or a shape mismatch, in which
  // case no tensor of the model has changed.
  void save_weights(const std::string& filepath);
  void load_weights(const std::string& filepath);

  const std::vector<Child>& children() const noexcept { return children_; }

 private:
  // Whether `layer` is this module or one of its descendants.
  bool reaches(const Layer* layer) const;

  std::vector<Child> children_;
};

// The named parameters that the weights and checkpoint files hold: `model.named_parameters()`,
// but with every name standing for one tensor. Where two different tensors of a module come
// under one name (two children registered under one name, or a child "a.b" beside a child "a"
// that holds "b"), named_parameters() keeps only one of them, so a file would lose the other;
// this throws std::invalid_argument "Two tensors of the model share the name: <key>" instead.
// One tensor reached under one name twice (a layer registered twice under its name) is no loss.
NamedParameters distinct_named_parameters(Layer& model);

}  // namespace velquor::nn::core
