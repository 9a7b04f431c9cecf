#pragma once
// PyModule: what every Module created from Python is. Its `forward` calls the `forward` that the
// Python subclass defines, taking the GIL back for it (NOTE [ Taking the GIL back ] in gil.h).
// Every native caller of a model's forward goes through it: the bound `forward` and `__call__`
// (so also a parent module's forward calling a child), `Module.predict` and
// `JITGraph.trace_batch`.
//
// NOTE [ Forwards in progress ]
// A Python forward that reaches its own module again through the engine would start itself
// again, each time through native frames (and, through `predict`, on a new private tape), until
// the interpreter's recursion limit or the thread's stack gives out. The binding library's
// override lookup declines such a call only where the innermost running Python function is that
// forward itself. So the trampoline records, per thread, the modules whose Python forward it is
// running, and refuses to enter one of them again: with the pure-virtual error, as the lookup
// does for a direct call. `predict` refuses earlier, with a message of its own, both where the
// record holds the module and where the lookup would decline (a forward that Python called
// directly, `net.forward(x)`, bypasses the trampoline and so is not recorded).

#include <pybind11/pybind11.h>

#include "autograd/tensor.h"
#include "core/module.h"

class PyModule : public velquor::nn::core::Module {
 public:
  using Tensor = velquor::nn::autograd::Tensor;

  // Calls the Python override with `input` (None for null) and returns its result: a Tensor (of
  // a subclass too), a float32 array converted for the caller's call, or null for None. Whatever
  // Python object owns the result is held by the current tape, so the caller can use it after
  // the override's references are gone. Throws std::runtime_error with the pure-virtual text when
  // there is no override to call (see the binding library's override lookup) or the module's
  // forward is already running on this thread (NOTE [ Forwards in progress ]), and
  // pybind11::type_error naming the result's type when it is none of the above.
  Tensor* forward(Tensor* input) override;
};

namespace velquor::nn::bindings::python {

// Throws std::runtime_error if `module.predict` would start the module's Python forward again
// from inside that forward on the calling thread. See NOTE [ Forwards in progress ]. Call with the
// GIL held.
void refuse_predict_inside_own_forward(const core::Module& module);

}  // namespace velquor::nn::bindings::python
