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
  // As Python's print, which needs no `flush` of a stream that has none.
  PyObject* flush = nullptr;
  const int found =
      park_if_ended([&] { return PyObject_GetOptionalAttrString(out.ptr(), "flush", &flush); });
  if (found < 0) throw py::error_already_set();
  if (found > 0) call_python(python_result(flush));
}

}  // namespace

core::ProgressOutput python_stdout_progress() {
  return core::ProgressOutput(&write_to_python_stdout);
}

}  // namespace velquor::nn::bindings::python
