#include "bindings/bindings.h"

namespace velquor::nn::bindings {

// Nothing of this area is exposed yet.
void bind_losses(pybind11::module_& /*module*/) {}

}  // namespace velquor::nn::bindings
