// JITGraph: the compiled training loop, registered by bind_layers.
//
// The replays run natively with the GIL released, and Ctrl-C stops them (NOTE [ Signals during a
// native loop ] in gil.h); fast_fit's progress lines go through sys.stdout (python_stdout.h).
// The checkpoint calls release the GIL too, and Ctrl-C ends their waits for a lease
// (file_calls.h).
// The graph keeps the model's Python object in its held owners for its whole life (a Python
// subclass of Module supplies its forward, and its traces point into it), its trace's tape keeps
// whatever Python-owned tensors the traced forward used or returned (PyModule holds the result on
// the tape), and when the trace goes the graph unbinds the loss and the optimizer from what it
// bound them to, so no Python program can make a replay, or a later use of the loss or the
// optimizer, reach freed memory.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>

#include "bindings/bindings.h"
#include "bindings/python/collectable.h"
#include "bindings/python/file_calls.h"
#include "bindings/python/gil.h"
#include "bindings/python/parked_conversions.h"
#include "bindings/python/python_owners.h"
#include "bindings/python/python_stdout.h"
#include "core/jit_graph.h"

namespace py = pybind11;

namespace velquor::nn::bindings {
namespace {

using core::DataLoader;
using core::JITGraph;

template <class T>
std::shared_ptr<T> not_none(std::shared_ptr<T> object, const char* argument) {
  if (object == nullptr) {
    throw py::type_error(std::string("JITGraph: ") + argument + " must not be None");
  }
  return object;
}

std::shared_ptr<JITGraph> make_graph(std::shared_ptr<core::Layer> model,
                                     std::shared_ptr<core::Optimizer> optimizer,
                                     std::shared_ptr<core::Loss> loss_fn,
                                     std::shared_ptr<core::Regularizer> regularizer) {
  auto graph = std::make_shared<JITGraph>(not_none(model, "model"),
                                          not_none(std::move(optimizer), "optimizer"),
                                          not_none(std::move(loss_fn), "loss_fn"),
                                          std::move(regularizer));
  // The cast finds the model's existing Python object.
  python::hold_python_owner(graph->held_owners(), py::cast(model));
  return graph;
}

}  // namespace

void bind_jit_graph(py::module_& module) {
  using GraphClass = py::class_<JITGraph, std::shared_ptr<JITGraph>>;
  GraphClass(module, "JITGraph", "High-performance compiled training loop executor.",
             python::collectable<GraphClass>())
      .def(py::init(&make_graph),
           "Bind the model, optimizer, and loss function to the JIT compiler.", py::arg("model"),
           py::arg("optimizer"), py::arg("loss_fn"), py::arg("regularizer") = py::none())
      .def("trace_batch", &JITGraph::trace_batch, "Trace the autograd graph for a single batch.",
           py::arg("dataloader"))
      .def(
          "fast_loop",
          [](JITGraph& self, DataLoader& dataloader) {
            core::InterruptionPoll poll = python::signal_poll();
            return python::without_gil([&] { return self.fast_loop(dataloader, std::move(poll)); });
          },
          "Run a full epoch natively.", py::arg("dataloader"))
      .def(
          "evaluate",
          [](JITGraph& self, DataLoader& dataloader) {
            core::InterruptionPoll poll = python::signal_poll();
            return python::without_gil([&] { return self.evaluate(dataloader, std::move(poll)); });
          },
          "Evaluate the model without accumulating gradients.", py::arg("dataloader"))
      .def(
          "fast_fit",
          [](JITGraph& self, DataLoader& dataloader, DataLoader* val_dataloader,
             python::Parked<int> epochs, python::Parked<float> tol,
             python::Parked<int> n_iter_no_change, python::Parked<bool> verbose) {
            core::InterruptionPoll poll = python::signal_poll();
            const core::ProgressOutput progress = python::python_stdout_progress();
            python::without_gil([&] {
              self.fast_fit(dataloader, val_dataloader, epochs.value, tol.value,
                            n_iter_no_change.value, verbose.value, std::move(poll), progress);
            });
          },
          "Train the JIT graph natively with early stopping.", py::arg("dataloader"),
          py::arg("val_dataloader"), py::arg("epochs"), py::arg("tol") = 1e-4f,
          py::arg("n_iter_no_change") = 10, py::arg("verbose") = true)
      .def(
          "save_checkpoint",
          [](JITGraph& self, const std::string& base_filepath) {
            python::file_call_without_gil([&] { self.save_checkpoint(base_filepath); });
          },
          "Save engine state to disk.", py::arg("base_filepath"))
      .def(
          "load_checkpoint",
          [](JITGraph& self, const std::string& base_filepath) {
            python::file_call_without_gil([&] { self.load_checkpoint(base_filepath); });
          },
          "Load engine state from disk.", py::arg("base_filepath"))
      .def("set_scheduler", &JITGraph::set_scheduler,
           "Attach a learning rate scheduler to the compiled graph.", py::arg("scheduler"));
}

}  // namespace velquor::nn::bindings
