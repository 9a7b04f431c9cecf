/*
 * Keeps position-by-position copies of a tensor list's shapes and data and writes them back.
 * snapshot_tensors builds the list to use: the given parameters followed by the model's other
 * named tensors, each tensor once.
 */
#include "core/parameter_snapshot.h"

#include <algorithm>
#include <cstddef>
#include <unordered_set>

namespace velquor::nn::core {

void ParameterSnapshot::capture(const ParameterList& tensors) {
  // resize keeps the existing copies, so capturing a list of the same length again reuses their
  // buffers, while a shorter list drops the extra copies.
  copies_.resize(tensors.size(), autograd::Tensor(autograd::Shape{}));
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    autograd::Tensor& copy = copies_[i];
    copy.resize(tensors[i]->shape);  // keeps the buffer of an earlier capture
    autograd::copy_floats(tensors[i]->data.data(), copy.data.size(), copy.data.data());
  }
}

void ParameterSnapshot::restore(const ParameterList& tensors) const {
  // A list shorter or longer than the snapshot restores only the positions that both have.
  const std::size_t count = std::min(tensors.size(), copies_.size());
  for (std::size_t i = 0; i < count; ++i) {
    autograd::Tensor& tensor = *tensors[i];
    tensor.resize(copies_[i].shape);
    autograd::copy_floats(copies_[i].data.data(), tensor.data.size(), tensor.data.data());
  }
}

ParameterList snapshot_tensors(Layer& model, const ParameterList& params) {
  ParameterList tensors = params;
  std::unordered_set<const autograd::Tensor*> listed(params.begin(), params.end());
  // A parameter lost from the named parameters under a shared name is still in `params`.
  for (const auto& entry : model.named_parameters()) {
    if (listed.insert(entry.second).second) tensors.push_back(entry.second);
  }
  return tensors;
}

}  // namespace velquor::nn::core
