#include "layers/layer_support.h"

#include <stdexcept>
#include <string>

namespace velquor::nn::layers {

Tensor& require_input(Tensor* input, const char* layer_name) {
  if (input == nullptr) throw std::invalid_argument(std::string(layer_name) + " forward needs an input tensor");
  return *input;
}

}  // namespace velquor::nn::layers
