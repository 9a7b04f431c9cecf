#pragma once
// Helpers shared by the concrete layers' forwards.
//
// A forward checks its input before anything is placed on the tape, then takes its output from
// the calling thread's current tape (passing over the input, should it be a stale pool tensor of
// that tape), places its operation there (recorded only while the tape records) and runs it once;
// the output belongs to the tape.

#include <cstdint>
#include <initializer_list>

#include "autograd/current_tape.h"
#include "autograd/tape.h"
#include "autograd/tensor.h"

namespace velquor::nn::layers {

using autograd::Tape;
using autograd::Tensor;

// An output shape given as dimensions, e.g. `Dims{rows, cols}`: the pool builds no Shape for it
// while the shape stays the same.
using Dims = std::initializer_list<std::int64_t>;

// `*input`; throws std::invalid_argument "<layer_name> forward needs an input tensor" for null.
Tensor& require_input(Tensor* input, const char* layer_name);
// `*input` once it is a 2-D batch [N, width]; throws std::invalid_argument "<layer_name> expects
// an input of shape [N, <width>], got shape [...]" otherwise (or the null-input refusal above).
Tensor& require_rows(Tensor* input, std::int64_t width, const char* layer_name);

// The forward of a layer that wraps one operation on one input: an output of `out_shape` (a
// Shape or Dims) tracking gradients when the tape records and `input` requires them, never the
// input itself (NOTE [ Stale operands ] in tape.h), and OpT(&input, out, settings...) placed and
// run.
template <class OpT, class OutShape, class... Settings>
Tensor* apply_one_input_op(Tensor& input, const OutShape& out_shape, Settings... settings) {
  Tape* const tape = Tape::current();
  Tensor* const out = tape->alloc_output(out_shape, input.requires_grad, {&input});
  tape->make_op<OpT>(&input, out, settings...)->forward();
  return out;
}

}  // namespace velquor::nn::layers
