// The autograd area of the module: set_seed, no_grad, Tensor, Op and Tape.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <stdexcept>

#include "autograd/current_tape.h"
#include "autograd/op.h"
#include "autograd/random.h"
#include "autograd/tape.h"
#include "bindings/bindings.h"
#include "bindings/python_owners.h"
#include "bindings/tensor_bindings.h"

namespace py = pybind11;

namespace velquor::nn::autograd::ops {

// Lets a Python subclass of Op supply forward and backward. Never placed on a tape.
class PyOp : public Op {
 public:
  void forward() override { PYBIND11_OVERRIDE_PURE(void, velquor::nn::autograd::Op, forward, ); }
  void backward() override { PYBIND11_OVERRIDE_PURE(void, velquor::nn::autograd::Op, backward, ); }
};

}  // namespace velquor::nn::autograd::ops

namespace velquor::nn::bindings {
namespace {

using autograd::NoGradGuard;
using autograd::Op;
using autograd::Shape;
using autograd::Tape;
using autograd::Tensor;

// A tape entered with `with` stays alive while it is current: the calling thread's state
// dictionary holds it until `__exit__`, or until the thread ends.
constexpr const char* kEnteredTapeKey = "velquor_nn.entered_tape";

PyObject* thread_state_dict() {
  PyObject* const dict = PyThreadState_GetDict();  // borrowed
  if (dict == nullptr) throw std::runtime_error("no thread state dictionary to hold the current tape");
  return dict;
}

void remember_entered_tape(const py::object& tape) {
  if (PyDict_SetItemString(thread_state_dict(), kEnteredTapeKey, tape.ptr()) < 0) {
    throw py::error_already_set();
  }
}

void forget_entered_tape() {
  PyObject* const dict = thread_state_dict();
  if (PyDict_GetItemString(dict, kEnteredTapeKey) == nullptr) return;
  if (PyDict_DelItemString(dict, kEnteredTapeKey) < 0) throw py::error_already_set();
}

void bind_tape(py::module_& module) {
  py::class_<Tape, std::shared_ptr<Tape>>(module, "Tape",
                                          "Context manager for recording operations for autograd.")
      .def(py::init<bool>(), py::arg("record_ops") = true)
      .def("__enter__",
           [](const py::object& self) {
             Tape::set_current(&self.cast<Tape&>());
             remember_entered_tape(self);
             return self;
           })
      .def("__exit__",
           [](Tape& /*tape*/, const py::object&, const py::object&, const py::object&) {
             Tape::set_current(nullptr);
             forget_entered_tape();  // may release the last reference: the tape is no longer current
           })
      .def_property("record_ops", &Tape::record_ops, &Tape::set_record_ops,
                    "Whether the tape is actively recording operations.")
      .def(
          "alloc_tensor",
          [](Tape& tape, const Shape& shape, bool requires_grad) {
            return pool_tensor_reference(tape.alloc_tensor(shape, requires_grad), tape);
          },
          py::arg("shape"), py::arg("requires_grad") = true,
          "Allocate a zeroed tensor from the tape's memory pool.")
      .def(
          "push_tensor",
          [](Tape& tape, const Tensor& data, bool requires_grad) {
            return pool_tensor_reference(tape.push_tensor(data, requires_grad), tape);
          },
          py::arg("data"), py::arg("requires_grad") = true,
          "Push an existing tensor onto the tape, copying its data.")
      .def("backward", &Tape::backward, "Execute the reverse-mode accumulation (backpropagation).",
           py::call_guard<py::gil_scoped_release>())
      .def("reset", &Tape::reset, "Clear the tape's recorded ops and reset the memory pool index.");
}

}  // namespace

void bind_autograd(py::module_& module) {
  module.def("set_seed", &autograd::set_seed, py::arg("seed"),
             "Seed the shared RNGs to make initialization, shuffling, and dropout repeatable.");

  py::class_<NoGradGuard>(module, "no_grad", "Context-manager that disables gradient calculation.")
      .def(py::init<>())
      .def("__enter__", &NoGradGuard::enter)
      .def("__exit__", [](NoGradGuard& guard, const py::args&) { guard.exit(); });

  TensorClass tensor_class(module, "Tensor", py::buffer_protocol(),
                           "A multi-dimensional array with autograd support.");
  define_tensor_interop(tensor_class);
  define_tensor_arithmetic(tensor_class);
  tensor_class.def("backward", &Tensor::backward, py::arg("retain_graph") = false,
                   "Computes the gradient of current tensor w.r.t. graph leaves.",
                   py::call_guard<py::gil_scoped_release>());
  define_tensor_functions(tensor_class);
  define_tensor_conversions();

  py::class_<Op, autograd::ops::PyOp, std::shared_ptr<Op>>(
      module, "Op", "Base interface for a differentiable primitive.")
      .def(py::init<>())
      .def("forward", &Op::forward, "Execute the forward pass for the primitive.")
      .def("backward", &Op::backward, "Accumulate gradients for the primitive inputs.");

  bind_tape(module);
}

}  // namespace velquor::nn::bindings
