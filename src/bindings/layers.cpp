#include "bindings/bindings.h"

namespace velquor::nn::bindings {

// Nothing of this area is exposed yet.
void bind_layers(pybind11::module_& /*module*/) {}

}  // namespace velquor::nn::bindings
