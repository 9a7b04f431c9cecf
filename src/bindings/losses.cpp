// The loss area of the module: Loss, MSELoss, SoftmaxCrossEntropyLoss, Regularizer and
// L2Regularizer.
//
// A loss keeps pointers to the tensors of its last `forward` for `backward`, so the binding
// holds their Python objects (a converted NumPy array's temporary tensor among them) until the
// loss binds others (NOTE [ Loss owners ] in core/loss.h).

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "autograd/tape.h"
#include "bindings/bindings.h"
#include "bindings/python/collectable.h"
#include "bindings/python/gil.h"
#include "bindings/python/object_arguments.h"
#include "bindings/python/parked_conversions.h"
#include "bindings/python/python_owners.h"
#include "bindings/python/sequence_argument.h"
#include "core/loss.h"
#include "core/regularizer.h"

namespace py = pybind11;

namespace velquor::nn::bindings {
namespace {

using autograd::Tape;
using autograd::Tensor;
using core::Loss;

float forward_loss(Loss& loss, Tensor* predictions, Tensor* targets) {
  python::required(predictions, "Loss.forward: predictions");
  python::required(targets, "Loss.forward: targets");
  const float value = loss.forward(predictions, targets);
  try {
    python::hold_python_owner(loss, py::cast(predictions, py::return_value_policy::reference));
    python::hold_python_owner(loss, py::cast(targets, py::return_value_policy::reference));
  } catch (...) {
    loss.unbind();  // a binding whose tensors could die is never left behind
    throw;
  }
  return value;
}

// Adds the derivative with the GIL held, so that no other thread can bind the loss to other
// tensors and let the bound ones die meanwhile; walks with it released; resets with it held, so
// that the tape gives its held owners back at once.
void backward_loss(Loss& loss, python::Parked<bool> retain_graph) {
  Tape* const tape = Tape::current();
  loss.compute_grad();
  python::without_gil([&] { tape->backward(); });
  if (!retain_graph.value) tape->reset();
}

float apply_regularizer(core::Regularizer& regularizer,
                        const python::TensorListArgument& parameters) {
  python::require_every_tensor(parameters.items, "Regularizer.apply: parameters");
  return regularizer.apply(parameters.items);
}

}  // namespace

void bind_losses(py::module_& module) {
  using LossClass = py::class_<Loss, std::shared_ptr<Loss>>;
  LossClass(module, "Loss", "Objective function that produces a scalar training signal.",
            python::collectable<LossClass>())
      .def("forward", &forward_loss, py::arg("predictions"), py::arg("targets"),
           "Bind tensors and compute the forward loss scalar.")
      .def("__call__", &forward_loss, py::arg("predictions"), py::arg("targets"),
           "Alias for forward.")
      .def("backward", &backward_loss, py::arg("retain_graph") = false,
           "Computes the gradient of the loss and triggers backpropagation.");

  using MSEClass = py::class_<core::MSELoss, Loss, std::shared_ptr<core::MSELoss>>;
  MSEClass(module, "MSELoss", "Mean-squared-error objective for regression.",
           python::collectable<MSEClass>())
      .def(py::init<>(), "Initialize MSELoss.");

  using CrossEntropyClass = py::class_<core::SoftmaxCrossEntropyLoss, Loss,
                                       std::shared_ptr<core::SoftmaxCrossEntropyLoss>>;
  CrossEntropyClass(module, "SoftmaxCrossEntropyLoss",
                    "Numerically stable softmax cross-entropy for classification.",
                    python::collectable<CrossEntropyClass>())
      .def(py::init<>(), "Initialize SoftmaxCrossEntropyLoss.");

  using RegularizerClass = py::class_<core::Regularizer, std::shared_ptr<core::Regularizer>>;
  RegularizerClass(module, "Regularizer",
                   "Penalty term applied to trainable parameters during optimization.",
                   python::collectable<RegularizerClass>())
      .def("apply", &apply_regularizer, py::arg("parameters"),
           "Accumulate a regularization penalty and any gradient adjustment.");

  using L2Class =
      py::class_<core::L2Regularizer, core::Regularizer, std::shared_ptr<core::L2Regularizer>>;
  L2Class(module, "L2Regularizer", "L2 weight decay regularizer.", python::collectable<L2Class>())
      .def(python::parked_init<core::L2Regularizer, float>(), py::arg("l2") = 1e-4f,
           "Construct with a scaling penalty coefficient.");
}

}  // namespace velquor::nn::bindings
