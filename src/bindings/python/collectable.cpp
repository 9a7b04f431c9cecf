/*
 * Helpers behind the collector hooks: they report the objects pybind11 keeps alive for an instance
 * and those an engine object holds, and drop the keep-alive references.
 */
#include "bindings/python/collectable.h"

namespace py = pybind11;

namespace velquor::nn::bindings::python::collectable_detail {

// The `has_patients` flag spares the map lookup for most instances; a nonzero visit status returns
// at once.
int visit_keep_alive(PyObject* self, visitproc visit, void* arg) {
  if (!reinterpret_cast<py::detail::instance*>(self)->has_patients) return 0;
  const auto& patients = py::detail::get_internals().patients;
  const auto found = patients.find(self);
  if (found == patients.end()) return 0;
  for (PyObject* const patient : found->second) Py_VISIT(patient);
  return 0;
}

void clear_keep_alive(PyObject* self) {
  if (reinterpret_cast<py::detail::instance*>(self)->has_patients) py::detail::clear_patients(self);
}

// Each stored owner is a Python object kept as an untyped pointer.
int visit_held_owners(const autograd::HeldOwners& owners, visitproc visit, void* arg) {
  for (void* const owner : owners.owners()) Py_VISIT(static_cast<PyObject*>(owner));
  return 0;
}

}  // namespace velquor::nn::bindings::python::collectable_detail
