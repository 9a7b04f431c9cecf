/*
 * Default layer behaviour: no trainable or named tensors, and a training flag that only this layer
 * holds.
 */
#include "core/layer.h"

namespace velquor::nn::core {

ParameterList Layer::parameters() { return {}; }

NamedParameters Layer::named_parameters() { return {}; }

void Layer::train(bool mode) { training_ = mode; }

void Layer::eval() { train(false); }

}  // namespace velquor::nn::core
