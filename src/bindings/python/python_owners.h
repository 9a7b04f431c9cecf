#pragma once
// How Python objects and engine objects keep each other alive.
//
// - A recorded operation points at its operands. Whatever Python object owns an operand is held
//   by the tape until the tape resets or is destroyed (NOTE [ Held owners ] in autograd/tape.h),
//   so `(x @ w) * Tensor(g)` works although the temporary dies right after the call. Every other
//   producer that records operations pointing into Python-owned objects makes the same one call
//   per object; an engine object other than a tape that keeps such pointers embeds a HeldOwners
//   (autograd/held_owners.h), fills it with `hold_python_owner`, and makes the garbage collector
//   see it (collectable.h).
// - A Python reference to a pool tensor keeps the tape that owns the tensor alive.
//
// NOTE [ Releasing without the GIL ]
// Held owners are given back wherever their holder resets or dies, which may be a thread that does
// not hold the GIL: a tape freed at the end of a thread that the interpreter has let go of already
// (thread_tapes.h lets a Python thread's tape go before that, where it can), or by a call that
// released the GIL. Taking the GIL there could deadlock or, during interpreter shutdown, end the
// thread inside a destructor (NOTE [ Taking the GIL back ] in gil.h). So a release without the GIL
// only queues the owners; they are given back by the interpreter's main thread at its next
// opportunity, or by the next release that holds the GIL, whichever comes first. Owners released
// once the interpreter has begun to finalize, or queued under one that has finalized since, are
// never given back: they are objects of an interpreter that is going or gone.

#include <pybind11/pybind11.h>

#include <memory>

#include "autograd/held_owners.h"
#include "autograd/tape.h"
#include "autograd/tensor.h"
#include "bindings/python/typed_objects.h"

namespace velquor::nn::core {
class Loss;
class Optimizer;
}  // namespace velquor::nn::core

namespace velquor::nn::bindings::python {

// Makes the queue of NOTE [ Releasing without the GIL ]; call once, when the module is imported.
void set_up_waiting_owners();

// Makes `holder` hold a new reference to `owner` until it releases its owners. Call with the GIL
// held.
void hold_python_owner(autograd::HeldOwners& holder, pybind11::handle owner);
// The same for a tape: held until its next reset or its destruction.
void hold_python_owner(autograd::Tape& tape, pybind11::handle owner);
// The same for a loss (until it binds other tensors) and an optimizer (until it binds other
// parameters); see NOTE [ Loss owners ] and NOTE [ Optimizer owners ].
void hold_python_owner(core::Loss& loss, pybind11::handle owner);
void hold_python_owner(core::Optimizer& optimizer, pybind11::handle owner);

// Holds the Python object behind `operand` (its owner, or a reference that keeps its owner
// alive), unless the operand is one of the tape's own pool tensors, which need nothing.
void hold_operand(autograd::Tape& tape, const autograd::Tensor& operand);

// The calling thread's current tape, shared, for a caller that runs Python code before it is done
// with the tape: that code may make another tape current, which lets this one go.
std::shared_ptr<autograd::Tape> current_tape_kept_alive();

// The Python object for pool tensor `tensor` of `tape`: a non-owning reference that keeps the
// tape alive. An existing Python object for the tensor is returned as it is.
TensorObject pool_tensor_reference(autograd::Tensor* tensor, autograd::Tape& tape);

}  // namespace velquor::nn::bindings::python
