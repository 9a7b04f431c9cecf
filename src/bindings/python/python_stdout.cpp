#include "bindings/python/python_stdout.h"

#include <pybind11/pybind11.h>

#include <string>

#include "bindings/python/gil.h"

namespace py = pybind11;

namespace velquor::nn::bindings::python {
namespace {

void write_to_python_stdout(const std::string& line) {
  const ScopedGil gil;
  PyObject* const stdout_now = PySys_GetObject("stdout");  // borrowed; looks nothing up in Python
  if (stdout_now == nullptr || stdout_now == Py_None) return;
  // Kept for the calls: `write` may replace sys.stdout and drop the last other reference.
  const ParkingObject out(py::reinterpret_borrow<py::object>(stdout_now));
  const py::str text(line);
  call_python(python_attribute(out, "write"), text);
  call_python(python_attribute(out, "flush"));
}

}  // namespace

core::ProgressOutput python_stdout_progress() {
  return core::ProgressOutput(&write_to_python_stdout);
}

}  // namespace velquor::nn::bindings::python
