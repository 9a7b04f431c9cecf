#include "bindings/bound_classes.h"

#include <string>

namespace py = pybind11;

namespace velquor::nn::bindings {

void refuse_uninitialized(py::handle src, const py::detail::type_info* type) {
  if (type == nullptr || !src || !PyObject_TypeCheck(src.ptr(), type->type)) return;
  auto* const instance = reinterpret_cast<py::detail::instance*>(src.ptr());
  // The instance's own classes, not `type`: an argument of a base class (a layer passed as a
  // Layer) has no slot of that base.
  bool initialized = false;
  for (const py::detail::value_and_holder& slot : py::detail::values_and_holders(instance)) {
    initialized = slot.instance_registered();
    if (!initialized) break;
  }
  if (initialized) return;
  throw py::type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                       " object is not initialized: its __init__ was never called");
}

}  // namespace velquor::nn::bindings
