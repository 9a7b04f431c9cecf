#include "bindings/python/python_stdout.h"

#include <pybind11/pybind11.h>

#include <string>

#include "bindings/python/gil.h"

namespace py = pybind11;

namespace velquor::nn::bindings::python {
namespace {

// `object.name`, which may run Python code. Throws pybind11::error_already_set when it raises.
ParkingObject attribute(py::handle object, const char* name) {
  PyObject* const found =
      park_if_ended([&] { return PyObject_GetAttrString(object.ptr(), name); });
  if (found == nullptr) throw py::error_already_set();
  return ParkingObject(py::reinterpret_steal<py::object>(found));
}

void write_to_python_stdout(const std::string& line) {
  const ScopedGil gil;
  PyObject* const stdout_now = PySys_GetObject("stdout");  // borrowed; looks nothing up in Python
  if (stdout_now == nullptr || stdout_now == Py_None) return;
  // Kept for the calls: `write` may replace sys.stdout and drop the last other reference.
  const ParkingObject out(py::reinterpret_borrow<py::object>(stdout_now));
  const py::str text(line);
  call_python(attribute(out, "write"), text);
  call_python(attribute(out, "flush"));
}

}  // namespace

core::ProgressOutput python_stdout_progress() {
  return core::ProgressOutput(&write_to_python_stdout);
}

}  // namespace velquor::nn::bindings::python
