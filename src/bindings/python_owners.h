#pragma once
// How Python objects and tapes keep each other alive.
//
// - A recorded operation points at its operands. Whatever Python object owns an operand is held
//   by the tape until the tape resets or is destroyed (NOTE [ Held owners ] in autograd/tape.h),
//   so `(x @ w) * Tensor(g)` works although the temporary dies right after the call. Every other
//   producer that records operations pointing into Python-owned objects makes the same one call
//   per object; an engine object other than a tape that keeps such pointers embeds a HeldOwners
//   (autograd/held_owners.h) and hands it the same release function.
// - A Python reference to a pool tensor keeps the tape that owns the tensor alive.
// Held owners are released with the GIL taken, so a reset may run with the GIL released.

#include <pybind11/pybind11.h>

#include "autograd/tape.h"
#include "autograd/tensor.h"

namespace velquor::nn::bindings {

// Makes `tape` hold a new reference to `owner` until its next reset or its destruction.
// Call with the GIL held.
void hold_python_owner(autograd::Tape& tape, pybind11::handle owner);

// Holds the Python object behind `operand` (its owner, or a reference that keeps its owner
// alive), unless the operand is one of the tape's own pool tensors, which need nothing.
void hold_operand(autograd::Tape& tape, autograd::Tensor& operand);

// The Python object for pool tensor `tensor` of `tape`: a non-owning reference that keeps the
// tape alive. An existing Python object for the tensor is returned as it is.
pybind11::object pool_tensor_reference(autograd::Tensor* tensor, autograd::Tape& tape);

}  // namespace velquor::nn::bindings
