#include "layers/weight_bias_layer.h"

#include <utility>

namespace velquor::nn::layers {

WeightBiasLayer::WeightBiasLayer(autograd::Tensor weight_in, autograd::Tensor bias_in)
    : weight(std::move(weight_in)), bias(std::move(bias_in)) {}

core::ParameterList WeightBiasLayer::parameters() { return {&weight, &bias}; }

core::NamedParameters WeightBiasLayer::named_parameters() { return {{"weight", &weight}, {"bias", &bias}}; }

}  // namespace velquor::nn::layers
