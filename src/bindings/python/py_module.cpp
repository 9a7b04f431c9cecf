#include "bindings/python/py_module.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "autograd/tape.h"
#include "bindings/python/gil.h"
#include "bindings/python/python_owners.h"

namespace py = pybind11;

namespace {

using velquor::nn::autograd::Tape;
using velquor::nn::autograd::Tensor;
using velquor::nn::core::Module;

// The modules whose Python forward the trampoline is running on this thread, innermost last.
// See NOTE [ Forwards in progress ].
thread_local std::vector<const Module*> running_forwards;

bool forward_is_running(const Module* module) {
  return std::find(running_forwards.begin(), running_forwards.end(), module) !=
         running_forwards.end();
}

class RunningForward {
 public:
  explicit RunningForward(const Module* module) { running_forwards.push_back(module); }
  ~RunningForward() { running_forwards.pop_back(); }
  RunningForward(const RunningForward&) = delete;
  RunningForward& operator=(const RunningForward&) = delete;
};

// With the GIL held. A float32 array becomes a temporary tensor that lives until the bound call
// that reached the trampoline returns.
Tensor* forward_result(py::handle result) {
  py::detail::make_caster<Tensor*> caster;
  if (!caster.load(result, /*convert=*/true)) {
    throw py::type_error(std::string("Module.forward must return a Tensor, not ") +
                         Py_TYPE(result.ptr())->tp_name);
  }
  return static_cast<Tensor*>(caster);
}

// Whether the override lookup finds the module's Python forward but declines to call it, as it
// does where the innermost running Python function is that forward on this same module.
bool override_lookup_declines_forward(const Module& module) {
  namespace python = velquor::nn::bindings::python;
  if (python::python_override(&module, "forward")) return false;
  const py::handle self =
      py::detail::get_object_handle(&module, py::detail::get_type_info(typeid(Module)));
  if (!self) return false;
  const python::ParkingObject forward = python::python_attribute(self, "forward");
  return !forward.cast<py::function>().is_cpp_function();
}

}  // namespace

Tensor* PyModule::forward(Tensor* input) {
  namespace python = velquor::nn::bindings::python;
  // Python objects held here are let go as NOTE [ Taking the GIL back ] in gil.h says.
  const python::ScopedGil gil;
  const python::ParkingObject override =
      python::python_override(static_cast<const Module*>(this), "forward");
  // The lookup declines a forward that calls its own module directly; one that does so through
  // a helper function is refused alike. See NOTE [ Forwards in progress ].
  if (!override || forward_is_running(this)) {
    throw std::runtime_error("Tried to call pure virtual function \"Module::forward\"");
  }
  // A pool tensor of the current tape (a traced batch, predict's input) reaches Python as a
  // reference that keeps its tape alive, so that a forward that keeps it keeps it whole.
  const std::shared_ptr<Tape> kept = python::current_tape_kept_alive();
  Tape& tape = *kept;
  const python::ParkingObject argument(input != nullptr && tape.in_pool(input)
                                           ? python::pool_tensor_reference(input, tape)
                                           : py::cast(input, py::return_value_policy::reference));
  const RunningForward running(this);
  const python::ParkingObject result = python::call_python(override, argument);
  Tensor* const out = forward_result(result);
  // A result that only its Python object owns (a direct-path result, a tensor built from an
  // array) would die with `result`: the current tape keeps it for the caller (predict copies
  // it, a trace replays it).
  if (out != nullptr) python::hold_operand(tape, *out);
  return out;
}

namespace velquor::nn::bindings::python {

void refuse_predict_inside_own_forward(const Module& module) {
  if (forward_is_running(&module) || override_lookup_declines_forward(module)) {
    throw std::runtime_error(
        "Module.predict cannot run inside the same module's forward: predict calls forward");
  }
}

}  // namespace velquor::nn::bindings::python
