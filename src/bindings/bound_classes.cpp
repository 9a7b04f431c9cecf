#include "bindings/bound_classes.h"

#include <string>

namespace py = pybind11;

namespace velquor::nn::bindings {

void refuse_uninitialized(py::handle src, const py::detail::type_info* type) {
  if (type == nullptr || !src || !PyObject_TypeCheck(src.ptr(), type->type)) return;
  auto* const instance = reinterpret_cast<py::detail::instance*>(src.ptr());
  const py::detail::value_and_holder slot = instance->get_value_and_holder(type, false);
  if (slot && slot.instance_registered()) return;
  throw py::type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                       " object is not initialized: its __init__ was never called");
}

}  // namespace velquor::nn::bindings
