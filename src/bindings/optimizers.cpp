#include "bindings/bindings.h"

namespace velquor::nn::bindings {

// Nothing of this area is exposed yet.
void bind_optimizers(pybind11::module_& /*module*/) {}

}  // namespace velquor::nn::bindings
