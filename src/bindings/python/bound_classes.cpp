#include "bindings/python/bound_classes.h"

#include <string>

namespace py = pybind11;

namespace velquor::nn::bindings::python {

py::detail::value_and_holder native_slot(py::detail::instance* instance,
                                         const py::detail::type_info* type) {
  // Looked up by subtype, not by identity: an instance of a derived class registers only the
  // derived class's slot, which also holds its native object of every base class.
  for (const py::detail::value_and_holder& slot : py::detail::values_and_holders(instance)) {
    if (PyType_IsSubtype(slot.type->type, type->type)) return slot;
  }
  return {};
}

void refuse_uninitialized(py::handle src, const py::detail::type_info* type) {
  if (type == nullptr || !src || !PyObject_TypeCheck(src.ptr(), type->type)) return;
  auto* const instance = reinterpret_cast<py::detail::instance*>(src.ptr());
  const py::detail::value_and_holder slot = native_slot(instance, type);
  if (slot.vh != nullptr && slot.instance_registered()) return;
  throw py::type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                       " object is not initialized: its __init__ was never called");
}

}  // namespace velquor::nn::bindings::python
