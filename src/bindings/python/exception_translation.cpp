/*
 * Turns engine exceptions into Python errors: translate rethrows the stored exception, passes
 * Python errors, the library's own typed errors and exceptions carrying a nested one back to the
 * library, and otherwise sets the Python type python_type_of picks, with the message decoded so
 * that bytes that are not UTF-8 cannot cause a decoding error.
 */
#include "bindings/python/exception_translation.h"

#include <pybind11/pybind11.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace py = pybind11;

namespace velquor::nn::bindings::python {
namespace {

// Matches by dynamic_cast against standard bases, so a derived engine exception gets its base's
// type: for example, a std::out_of_range subclass yields IndexError, while a plain
// std::logic_error falls through to RuntimeError.
PyObject* python_type_of(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return PyExc_MemoryError;
  if (dynamic_cast<const std::out_of_range*>(&error) != nullptr) return PyExc_IndexError;
  if (dynamic_cast<const std::overflow_error*>(&error) != nullptr) return PyExc_OverflowError;
  if (dynamic_cast<const std::invalid_argument*>(&error) != nullptr ||
      dynamic_cast<const std::domain_error*>(&error) != nullptr ||
      dynamic_cast<const std::length_error*>(&error) != nullptr ||
      dynamic_cast<const std::range_error*>(&error) != nullptr) {
    return PyExc_ValueError;
  }
  return PyExc_RuntimeError;
}

// True only when the exception also derives from std::nested_exception and actually captured one,
// so an empty nested_ptr is translated here like any other exception.
bool carries_nested(const std::exception& error) {
  const auto* const nested = dynamic_cast<const std::nested_exception*>(&error);
  return nested != nullptr && nested->nested_ptr() != nullptr;
}

void set_error(PyObject* type, const char* message) {
  const auto text = py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(
      message, static_cast<Py_ssize_t>(std::strlen(message)), "backslashreplace"));
  if (text) py::set_error(type, text);  // else out of memory: that error is set instead
}

void translate(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const py::error_already_set&) {
    throw;  // left to the library
  } catch (const py::builtin_exception&) {
    throw;
  } catch (const std::exception& error) {
    // Rethrowing hands the exception to the library's next translator.
    if (carries_nested(error)) throw;
    set_error(python_type_of(error), error.what());
  }
}

}  // namespace

// Local registration confines the translator to exceptions raised through this module's bindings.
void register_exception_translation() { py::register_local_exception_translator(&translate); }

}  // namespace velquor::nn::bindings::python
