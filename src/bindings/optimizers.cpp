// The optimizer area of the module: Optimizer, SGD, Adam, AdamW, Scheduler and StepLR.
//
// An optimizer keeps the list of its last `set_parameters` for `step` and `zero_grad`, so the
// binding holds the Python objects of the listed tensors until it binds another list (NOTE
// [ Optimizer owners ] in core/optimizer.h).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <utility>

#include "bindings/bindings.h"
#include "bindings/python/collectable.h"
#include "bindings/python/object_arguments.h"
#include "bindings/python/parked_conversions.h"
#include "bindings/python/python_owners.h"
#include "bindings/python/sequence_argument.h"
#include "core/optimizer.h"
#include "core/scheduler.h"

namespace py = pybind11;

namespace velquor::nn::bindings {
namespace {

using autograd::Tensor;
using core::Optimizer;

// Checks every item before binding anything, so a list with a non-tensor leaves the optimizer as
// it was. The Python owners are held only after the native bind, one per listed tensor; if holding
// any of them throws, the optimizer is unbound rather than left pointing into tensors whose Python
// objects nothing keeps alive.
void set_parameters(Optimizer& optimizer, const python::TensorListArgument& params) {
  python::require_every_tensor(params.items, "Optimizer.set_parameters: params");
  optimizer.set_parameters(params.items);
  try {
    for (Tensor* const param : params.items) {
      // The reference policy wraps the tensor without taking ownership of it, returning the
      // tensor's existing Python object where pybind11 has one registered.
      python::hold_python_owner(optimizer, py::cast(param, py::return_value_policy::reference));
    }
  } catch (...) {
    optimizer.unbind();  // a binding whose tensors could die is never left behind
    throw;
  }
}

// Factory behind StepLR's constructor: a Python None for the optimizer arrives as a null shared
// pointer and is refused here, before StepLR is built. The scheduler then shares ownership of the
// optimizer through the moved pointer.
std::shared_ptr<core::StepLR> make_step_lr(std::shared_ptr<Optimizer> optimizer,
                                           python::Parked<int> step_size,
                                           python::Parked<float> gamma) {
  python::required(optimizer.get(), "StepLR: optimizer");
  return std::make_shared<core::StepLR>(std::move(optimizer), step_size.value, gamma.value);
}

}  // namespace

// Each base class is registered before the classes derived from it, as pybind11 needs the base's
// record to exist when a subclass names it. Every class gets `collectable` so the collector can
// see the owners an optimizer or scheduler keeps.
void bind_optimizers(py::module_& module) {
  using OptimizerClass = py::class_<Optimizer, std::shared_ptr<Optimizer>>;
  OptimizerClass(module, "Optimizer", "Base class for parameter update rules.",
                 python::collectable<OptimizerClass>())
      .def("set_parameters", &set_parameters, py::arg("params"),
           "Bind the trainable tensors to the optimizer.")
      .def("step", &Optimizer::step, "Execute a single optimization step.")
      .def("zero_grad", &Optimizer::zero_grad,
           "Clear the gradients of all optimized parameters.");

  using SGDClass = py::class_<core::SGD, Optimizer, std::shared_ptr<core::SGD>>;
  // Python callers get a default learning rate of 0.01 when none is passed.
  SGDClass(module, "SGD", "Plain stochastic gradient descent optimizer.",
           python::collectable<SGDClass>())
      .def(python::parked_init<core::SGD, float>(), py::arg("learning_rate") = 0.01f,
           "Initialize SGD with learning rate.");

  using AdamClass = py::class_<core::Adam, Optimizer, std::shared_ptr<core::Adam>>;
  AdamClass(module, "Adam", "Adaptive Moment Estimation optimizer.",
            python::collectable<AdamClass>())
      .def(python::parked_init<core::Adam, float>(), py::arg("learning_rate") = 0.001f,
           "Initialize Adam with learning rate.");

  using AdamWClass = py::class_<core::AdamW, Optimizer, std::shared_ptr<core::AdamW>>;
  // The two floats reach the constructor in this order: learning rate, then weight decay.
  AdamWClass(module, "AdamW", "Adam optimizer with decoupled weight decay.",
             python::collectable<AdamWClass>())
      .def(python::parked_init<core::AdamW, float, float>(), py::arg("learning_rate") = 0.001f,
           py::arg("weight_decay") = 0.01f,
           "Initialize AdamW with learning rate and decay penalty.");

  using SchedulerClass = py::class_<core::Scheduler, std::shared_ptr<core::Scheduler>>;
  // Bound without a constructor, so Python cannot instantiate it directly; it exists so StepLR can
  // name it as a base and be accepted where a Scheduler is expected.
  SchedulerClass(module, "Scheduler", "Base class for learning rate scheduling.",
                 python::collectable<SchedulerClass>());

  using StepLRClass = py::class_<core::StepLR, core::Scheduler, std::shared_ptr<core::StepLR>>;
  // `step` is bound directly to the native method, with no Python-side checks added.
  StepLRClass(module, "StepLR", "Decays the learning rate by gamma every step_size epochs.",
              python::collectable<StepLRClass>())
      .def(py::init(&make_step_lr), py::arg("optimizer"), py::arg("step_size"),
           py::arg("gamma") = 0.1f, "Initialize the StepLR scheduler.")
      .def("step", &core::StepLR::step, "Update the optimizer's learning rate.");
}

}  // namespace velquor::nn::bindings
