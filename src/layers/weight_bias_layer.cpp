/*
 * Constructs the shared weight and bias members and lists them for optimizers and weights files
 * under the names "weight" and "bias".
 */
#include "layers/weight_bias_layer.h"

namespace velquor::nn::layers {

WeightBiasLayer::WeightBiasLayer(const Shapes& shapes, bool weight_decay)
    : weight(shapes.weight, true, weight_decay), bias(shapes.bias, true) {}

core::ParameterList WeightBiasLayer::parameters() { return {&weight, &bias}; }

core::NamedParameters WeightBiasLayer::named_parameters() {
  return {{"weight", &weight}, {"bias", &bias}};
}

}  // namespace velquor::nn::layers
