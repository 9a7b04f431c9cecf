/*
 * Fills a layer's two tensors with uniform draws from the shared engine. The bound is computed
 * once, and the engine lock is held across both fills.
 */
#include "layers/fan_in_uniform_init.h"

#include <cmath>
#include <cstdint>

#include "autograd/random.h"

namespace velquor::nn::layers {
namespace {

void fill_uniform(autograd::FloatBuffer& buffer, float lo, float width, std::mt19937& engine) {
  constexpr float kTwoToMinus24 = 0x1p-24f;
  float* const values = buffer.data();
  for (std::int64_t i = 0; i < buffer.size(); ++i) {
    // The shift keeps the top 24 bits of one 32-bit output, which a float holds exactly; the
    // largest, 16777215, times 2^-24 is just below 1, so the top of the interval is never reached.
    const std::uint32_t top_bits = static_cast<std::uint32_t>(engine()) >> 8;
    const float u = static_cast<float>(top_bits) * kTwoToMinus24;  // exact: 24 bits
    const float scaled = u * width;
    values[i] = scaled + lo;
  }
}

}  // namespace

void fan_in_uniform_init(int fan_in, autograd::Tensor& first, autograd::Tensor& second) {
  // fan_in 4 gives a bound of 0.5 and the interval [-0.5, 0.5); fan_in 0 gives a width of 0, so
  // every value is 0 while engine outputs are still consumed.
  const float bound = fan_in > 0 ? 1.0f / std::sqrt(static_cast<float>(fan_in)) : 0.0f;
  const float lo = -bound;
  const float width = bound - lo;
  const autograd::SharedRngLock rng;
  fill_uniform(first.data, lo, width, rng.engine());
  fill_uniform(second.data, lo, width, rng.engine());
}

}  // namespace velquor::nn::layers
