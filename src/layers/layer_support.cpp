/*
 * Input checks shared by the layers' forwards. Both throw before anything is placed on the tape,
 * and their messages begin with the layer's name.
 */
#include "layers/layer_support.h"

#include <stdexcept>
#include <string>

namespace velquor::nn::layers {

Tensor& require_input(Tensor* input, const char* layer_name) {
  if (input == nullptr)
    throw std::invalid_argument(std::string(layer_name) + " forward needs an input tensor");
  return *input;
}

Tensor& require_rows(Tensor* input, std::int64_t width, const char* layer_name) {
  Tensor& x = require_input(input, layer_name);
  // Rank is tested first, so shape[1] is read only on a 2-D shape; for example, DenseLayer(3, 2)
  // given [4, 5] reports "expects an input of shape [N, 3], got shape ...".
  if (x.shape.size() != 2 || x.shape[1] != width) {
    throw std::invalid_argument(std::string(layer_name) + " expects an input of shape [N, " +
                                std::to_string(width) + "], got shape " +
                                autograd::shape_text(x.shape));
  }
  return x;
}

}  // namespace velquor::nn::layers
