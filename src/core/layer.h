#pragma once
// Layer: the model interface. Every concrete layer and every Module implements it; optimizers,
// the regularizer, the compiled loop and the weights files see a model only through it.
//
// `forward` runs the layer on the calling thread's current tape and returns a tensor of that
// tape's pool (valid until the tape resets or is destroyed). The tensors that `parameters` and
// `named_parameters` hand out are members of the layers and live as long as they do. Operations
// placed by `forward` keep raw pointers into the layer (its tensors, and for dropout and batch
// normalization its training flag), so a layer must outlive every tape that holds them.

#include <map>
#include <string>
#include <vector>

#include "autograd/tensor.h"

namespace velquor::nn::core {

using autograd::Tensor;

// Non-owning pointers to a model's trainable tensors, each listed once, in a fixed order:
// optimizers keep state by position in it, the regularizer and the compiled loop walk it.
using ParameterList = std::vector<Tensor*>;
// Non-owning pointers to every named tensor of a model (running statistics included), keyed by
// dotted name in byte-wise order; the weights files are written and read through it.
using NamedParameters = std::map<std::string, Tensor*>;

class Layer {
 public:
  Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;
  virtual ~Layer() = default;

  virtual Tensor* forward(Tensor* input) = 0;
  // Empty unless the layer has trainable tensors.
  virtual ParameterList parameters();
  // Empty unless the layer has named tensors.
  virtual NamedParameters named_parameters();
  // Sets the mode: true = training, false = evaluation.
  virtual void train(bool mode);
  // `train(false)` through the virtual call, so on a Module it reaches every descendant.
  void eval();

  bool training() const noexcept { return training_; }

 protected:
  // What dropout and batch-normalization operations read on every run, so that switching the
  // mode changes what a replay of an already recorded tape does.
  const bool* training_flag() const noexcept { return &training_; }

 private:
  bool training_ = true;
};

}  // namespace velquor::nn::core
