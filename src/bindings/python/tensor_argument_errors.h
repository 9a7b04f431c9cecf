#pragma once
// Short TypeErrors for Tensor arguments that do not convert.
//
// NOTE [ Refused Tensor arguments ]
// When no overload of a bound function accepts its arguments, the binding library raises a
// TypeError that lists every signature and the repr of every argument: for a NumPy array of the
// wrong dtype that is the whole array, kilobytes of numbers, and not a word about float32. So the
// loader of Tensor arguments notes, per thread, the first object it refused in a converting pass
// of the innermost bound call, and every call of the module's functions goes through one wrapper
// around the library's dispatcher: when the call fails because no overload matched and an object
// was refused, the wrapper raises in its place
//   DataLoader(): argument "X" must be a Tensor or a float32 array, not a float64 array of shape
//   (100, 4)
// (for an element of a list argument: argument "params" must hold Tensors or float32 arrays, not
// ...). What is accepted does not change, nor does a call that some overload accepts (a number
// added to a Tensor), nor a failure the library reports for any other argument.

#include <pybind11/pybind11.h>

namespace velquor::nn::bindings::python {

// Installs the above for the functions of `module` and the methods of its classes; called once,
// by the exec step, after everything is registered.
void explain_refused_tensor_arguments(pybind11::module_& module);

}  // namespace velquor::nn::bindings::python
