// The autograd area of the module: set_seed, no_grad, Tensor, Op, Tape and DataLoader.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <memory>
#include <stdexcept>

#include "autograd/current_tape.h"
#include "autograd/op.h"
#include "autograd/random.h"
#include "autograd/tape.h"
#include "bindings/bindings.h"
#include "bindings/python/collectable.h"
#include "bindings/python/gil.h"
#include "bindings/python/parked_conversions.h"
#include "bindings/python/python_owners.h"
#include "bindings/python/sequence_argument.h"
#include "bindings/python/typed_objects.h"
#include "bindings/tensor_bindings.h"
#include "core/data_loader.h"

namespace py = pybind11;

namespace velquor::nn::autograd::ops {

// Lets a Python subclass of Op supply forward and backward. Never placed on a tape.
class PyOp : public Op {
 public:
  // Dispatches to the Python subclass's forward; a subclass that defines none raises this
  // runtime_error instead of reaching Op's pure virtual.
  void forward() override {
    call_override("forward",
                  "Tried to call pure virtual function \"velquor::nn::autograd::Op::forward\"");
  }
  // Same dispatch for backward, with its own message naming Op::backward.
  void backward() override {
    call_override("backward",
                  "Tried to call pure virtual function \"velquor::nn::autograd::Op::backward\"");
  }

 private:
  // Calls the Python override `name` and discards its result; throws std::runtime_error
  // `missing` where the lookup finds none (a class that does not override it, or a call from
  // within the override itself).
  void call_override(const char* name, const char* missing) const {
    namespace python = bindings::python;
    // The GIL is taken before the lookup, since both the lookup and the call touch Python objects
    // and a caller may be running with the GIL released; the guard lets it go again when the
    // function returns or throws.
    const python::ScopedGil gil;
    const python::ParkingObject override =
        python::python_override(static_cast<const Op*>(this), name);
    // An empty lookup result means there is nothing to call, so the error is raised here rather
    // than calling a null object.
    if (!override) throw std::runtime_error(missing);
    // forward and backward return void, so whatever the Python method returns is dropped.
    python::call_python(override);
  }
};

}  // namespace velquor::nn::autograd::ops

namespace velquor::nn::bindings {
namespace {

using autograd::NoGradGuard;
using autograd::Op;
using autograd::Tape;
using autograd::Tensor;

// Tensor.backward: seeds and walks with the GIL released, then resets with it held, so that
// the tape gives its held owners back at once.
void backward_tensor(Tensor& tensor, python::Parked<bool> retain_graph) {
  // The walk always keeps the graph: a reset inside it would run while the GIL is released, so the
  // reset is left to the step below.
  python::without_gil([&] { tensor.backward(/*retain_graph=*/true); });
  // This runs only when the caller asked not to keep the graph; with retain_graph=True the
  // recorded ops and the pool stay for another backward.
  if (!retain_graph.value) Tape::current()->reset();
}

// Tape is held by shared_ptr so that its Python objects and the code that keeps the current tape
// alive can share ownership of one tape.
void bind_tape(py::module_& module) {
  using TapeClass = py::class_<Tape, std::shared_ptr<Tape>>;
  TapeClass(module, "Tape", "Context manager for recording operations for autograd.",
            python::collectable<TapeClass>())
      .def(py::init([](python::Parked<bool> record_ops) {
             return std::make_shared<Tape>(record_ops.value);
           }),
           py::arg("record_ops") = true)
      .def("__enter__",
           [](const python::InstanceOf<Tape>& self) {
             // The thread keeps the tape alive while it is current.
             Tape::set_current(&py::cast<Tape&>(self));
             // Returning the same object lets `with Tape() as t` bind the very tape that was just
             // made current.
             return self;
           })
      .def("__exit__",
           [](Tape& /*tape*/, const py::object&, const py::object&, const py::object&) {
             // The exception arguments are ignored and None is returned, so an exception raised
             // inside the block still propagates; afterwards the thread has no current tape.
             Tape::set_current(nullptr);
           })
      .def_property(
          "record_ops", &Tape::record_ops,
          [](Tape& tape, python::Parked<bool> record_ops) {
            tape.set_record_ops(record_ops.value);
          },
                    "Whether the tape is actively recording operations.")
      .def(
          "alloc_tensor",
          [](Tape& tape, const python::ShapeArgument& shape, python::Parked<bool> requires_grad) {
            // The tensor lives in the tape's pool, so its Python reference is made through
            // pool_tensor_reference together with that tape rather than as a plain pointer.
            return python::pool_tensor_reference(
                tape.alloc_tensor(shape.items, requires_grad.value), tape);
          },
          py::arg("shape"), py::arg("requires_grad") = true,
          "Allocate a zeroed tensor from the tape's memory pool.")
      .def(
          "push_tensor",
          [](Tape& tape, const Tensor& data, python::Parked<bool> requires_grad) {
            // The tape copies `data`, so the returned pool tensor does not depend on the argument
            // staying alive.
            return python::pool_tensor_reference(tape.push_tensor(data, requires_grad.value),
                                                 tape);
          },
          py::arg("data"), py::arg("requires_grad") = true,
          "Push an existing tensor onto the tape, copying its data.")
      .def(
          "backward", [](Tape& tape) { python::without_gil([&] { tape.backward(); }); },
          "Execute the reverse-mode accumulation (backpropagation).")
      .def("reset", &Tape::reset, "Clear the tape's recorded ops and reset the memory pool index.");
}

// Unwraps the parked arguments so that py::init can take the Python values and build the loader on
// the heap.
std::unique_ptr<core::DataLoader> make_data_loader(const Tensor& X, const Tensor& y,
                                                   python::Parked<std::size_t> batch_size,
                                                   python::Parked<bool> shuffle,
                                                   python::Parked<bool> drop_last) {
  return std::make_unique<core::DataLoader>(X, y, batch_size.value, shuffle.value,
                                            drop_last.value);
}

// The loader copies X and y, so converted temporaries need no keep-alive.
void bind_data_loader(py::module_& module) {
  using core::DataLoader;
  using DataLoaderClass = py::class_<DataLoader>;
  // DataLoader uses the default unique_ptr holder, so each Python object owns its loader alone.
  DataLoaderClass(module, "DataLoader", "Batch generator for training and evaluation datasets.",
                  python::collectable<DataLoaderClass>())
      .def(py::init(&make_data_loader), py::arg("X"),
           py::arg("y"), py::arg("batch_size"), py::arg("shuffle") = true,
           py::arg("drop_last") = false, "Initialize a data loader with features and targets.")
      .def("reset", &DataLoader::reset,
           "Reset the loader to the beginning of the dataset and optionally reshuffle.")
      .def("has_next", &DataLoader::has_next,
           "Check if there are remaining batches in the current epoch.")
      .def("next_batch", &DataLoader::next_batch, py::arg("X_batch"), py::arg("y_batch"),
           "Populate the provided tensors with the next batch of data.");
}

}  // namespace

// Tensor is registered before Op, Tape and DataLoader, whose methods take or return tensors, so
// their signatures can name it.
void bind_autograd(py::module_& module) {
  module.def(
      "set_seed", [](python::Parked<unsigned int> seed) { autograd::set_seed(seed.value); },
      py::arg("seed"),
      "Seed the shared RNGs to make initialization, shuffling, and dropout repeatable.");

  using NoGradClass = py::class_<NoGradGuard>;
  // __exit__ takes *args to accept the three exception values and returns None, so exceptions
  // raised under no_grad are not swallowed.
  NoGradClass(module, "no_grad", "Context-manager that disables gradient calculation.",
              python::collectable<NoGradClass>())
      .def(py::init<>())
      .def("__enter__", &NoGradGuard::enter)
      .def("__exit__", [](NoGradGuard& guard, const py::args&) { guard.exit(); });

  // The class supports the buffer protocol, and install_tensor_buffer is passed to collectable
  // along with the rest of the class's setup.
  TensorClass tensor_class(module, "Tensor", py::buffer_protocol(),
                           "A multi-dimensional array with autograd support.",
                           python::collectable<TensorClass>(&install_tensor_buffer));
  define_tensor_interop(tensor_class);
  define_tensor_arithmetic(tensor_class);
  // retain_graph defaults to False, so a plain t.backward() resets the current tape after the
  // walk.
  tensor_class.def("backward", &backward_tensor, py::arg("retain_graph") = false,
                   "Computes the gradient of current tensor w.r.t. graph leaves.");
  define_tensor_functions(tensor_class);
  define_tensor_conversions();

  using OpClass = py::class_<Op, autograd::ops::PyOp, std::shared_ptr<Op>>;
  // PyOp is the trampoline, so a Python subclass of Op can supply forward and backward, and calls
  // to them from Python go through those overrides.
  OpClass(module, "Op", "Base interface for a differentiable primitive.",
          python::collectable<OpClass>())
      .def(py::init<>())
      .def("forward", &Op::forward, "Execute the forward pass for the primitive.")
      .def("backward", &Op::backward, "Accumulate gradients for the primitive inputs.");

  bind_tape(module);
  bind_data_loader(module);
}

}  // namespace velquor::nn::bindings
