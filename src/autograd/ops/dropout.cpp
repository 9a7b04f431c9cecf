/*
 * Draws the dropout mask and applies it. In training mode the forward fills the mask from
 * thread_rand and multiplies the input by it; in evaluation mode it copies the input. The backward
 * multiplies the output gradient by the same mask, or passes it through unchanged in evaluation
 * mode. The mask from the last training-mode forward must still match the gradient's size when the
 * backward runs.
 */
#include "autograd/ops/dropout.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "autograd/ops/op_support.h"
#include "autograd/random.h"

namespace velquor::nn::autograd::ops {
namespace {

// A uniform value in [-1, 1) in steps of 2^-22 from 23 random bits: the float in [2, 4) with
// those mantissa bits, minus 3 (exact).
float centred_uniform(std::uint32_t mantissa_bits) {
  constexpr std::uint32_t kTwoBits = 0x40000000u;  // sign and exponent of 2.0f
  const std::uint32_t bits = kTwoBits | (mantissa_bits & 0x7fffffu);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value - 3.0f;
}

void draw_mask(FloatBuffer& mask, float p) {
  const float keep = 1.0f - p;
  // u is uniform over [-1, 1), so P(u < 2 keep - 1) = keep. With p = 0.25: keep = 0.75 and
  // threshold = 0.5, and u < 0.5 holds on 1.5 of the interval's width of 2.
  const float threshold = (keep + keep) - 1.0f;  // an element survives when its u lies below
  const float scale = 1.0f / keep;
  float* const factors = mask.data();
  for (std::int64_t i = 0; i < mask.size(); ++i) {
    const auto low = static_cast<std::uint32_t>(thread_rand());
    const auto high = static_cast<std::uint32_t>(thread_rand());
    // Only the low 23 bits of the combined value reach the mantissa.
    const float u = centred_uniform(low | (high << 15));
    factors[i] = (threshold > u ? 1.0f : 0.0f) * scale;
  }
}

}  // namespace

void DropoutOp::forward() {
  out->resize(x->shape);
  if (!*training) {
    copy_floats(x->data.data(), x->data.size(), out->data.data());
    return;
  }
  if (mask.size() != x->data.size()) mask.reallocate(x->data.size());
  draw_mask(mask, p);
  for_each_segment([](auto result, auto factors, auto in) { result = factors * in; }, array_of(out->data),
                   const_array_of(mask), const_array_of(x->data));
}

void DropoutOp::backward() {
  if (!input_takes_gradient("DropoutOp", *x, *out)) return;
  if (!*training) {
    add_into(array_of(x->grad), const_array_of(out->grad));
    return;
  }
  if (mask.size() != out->grad.size()) {
    throw std::runtime_error(
        "DropoutOp backward: no training-mode mask for this input; "
        "was the layer switched to training mode after its forward?");
  }
  for_each_segment([](auto xg, auto factors, auto g) { xg += factors * g; }, array_of(x->grad),
                   const_array_of(mask), const_array_of(out->grad));
}

}  // namespace velquor::nn::autograd::ops
