#include "bindings/python_owners.h"

#include <memory>

namespace py = pybind11;

namespace velquor::nn::bindings {
namespace {

// Given to every tape as its release function: may run with or without the GIL.
void release_python_owners(void* const* owners, std::size_t count) {
  // After interpreter shutdown nothing can be given back any more; the process is ending.
  if (!Py_IsInitialized()) return;
  py::gil_scoped_acquire gil;
  for (std::size_t i = 0; i < count; ++i) Py_DECREF(static_cast<PyObject*>(owners[i]));
}

}  // namespace

void hold_python_owner(autograd::Tape& tape, py::handle owner) {
  tape.hold_owner(owner.ptr(), &release_python_owners);
  owner.inc_ref();  // only once the tape has room for it
}

void hold_operand(autograd::Tape& tape, autograd::Tensor& operand) {
  if (tape.in_pool(&operand)) return;
  // Every tensor that reaches a binding has a Python object; the cast finds it.
  const py::object owner = py::cast(&operand, py::return_value_policy::reference);
  hold_python_owner(tape, owner);
}

py::object pool_tensor_reference(autograd::Tensor* tensor, autograd::Tape& tape) {
  py::object result = py::cast(tensor, py::return_value_policy::reference);
  const bool created_now = result.ref_count() == 1;
  if (created_now) {
    // A thread's default tape is owned by nobody and never freed: nothing to tie.
    if (std::shared_ptr<autograd::Tape> owner = tape.weak_from_this().lock()) {
      py::detail::keep_alive_impl(result, py::cast(std::move(owner)));
    }
  }
  return result;
}

}  // namespace velquor::nn::bindings
