#include "core/parameter_snapshot.h"

#include <algorithm>
#include <cstddef>

namespace velquor::nn::core {

void ParameterSnapshot::capture(const ParameterList& params) {
  copies_.resize(params.size(), autograd::Tensor(autograd::Shape{}));
  for (std::size_t i = 0; i < params.size(); ++i) {
    autograd::Tensor& copy = copies_[i];
    copy.resize(params[i]->shape);  // keeps the buffer of an earlier capture
    autograd::copy_floats(params[i]->data.data(), copy.data.size(), copy.data.data());
  }
}

void ParameterSnapshot::restore(const ParameterList& params) const {
  const std::size_t count = std::min(params.size(), copies_.size());
  for (std::size_t i = 0; i < count; ++i) {
    autograd::Tensor& tensor = *params[i];
    tensor.resize(copies_[i].shape);
    autograd::copy_floats(copies_[i].data.data(), tensor.data.size(), tensor.data.data());
  }
}

}  // namespace velquor::nn::core
