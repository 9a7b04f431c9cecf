// The extension module's entry point. The module name comes from the build (one build per
// instruction set); the init entry point refuses interpreters other than 3.13 and declares that
// sub-interpreters are not supported.

#include <pybind11/pybind11.h>

#include "autograd/fork_safety.h"
#include "bindings/bindings.h"
#include "bindings/python/array_argument.h"
#include "bindings/python/exception_translation.h"
#include "bindings/python/interpreter_runs.h"
#include "bindings/python/python_owners.h"
#include "bindings/python/tensor_argument_errors.h"
#include "bindings/python/thread_tapes.h"
#include "core/files/names_in_flight.h"

#ifndef VELQUOR_MODULE_NAME
#error "VELQUOR_MODULE_NAME must name the extension module"
#endif

namespace py = pybind11;

PYBIND11_MODULE(VELQUOR_MODULE_NAME, module, py::multiple_interpreters::not_supported()) {
  module.doc() = "C++ Core Backend Engine for Velquor-NN";
  velquor::nn::bindings::python::InterpreterRuns::count_the_end_of_this_one();
  velquor::nn::autograd::run_forked_children_on_one_thread();
  velquor::nn::bindings::python::set_up_waiting_owners();
  velquor::nn::core::files::set_up_names_in_flight();
  velquor::nn::bindings::python::end_thread_tapes_with_their_thread_states();
  velquor::nn::bindings::python::set_up_numpy_api();
  velquor::nn::bindings::python::register_exception_translation();
  velquor::nn::bindings::bind_autograd(module);
  velquor::nn::bindings::bind_losses(module);
  velquor::nn::bindings::bind_optimizers(module);
  velquor::nn::bindings::bind_layers(module);
  velquor::nn::bindings::python::explain_refused_tensor_arguments(module);
}
