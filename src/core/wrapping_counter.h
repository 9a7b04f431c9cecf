#pragma once
// Counters of 32 bits that wrap around instead of overflowing (StepLR's count of its calls): a
// count that a long run drives past the largest int continues from the smallest one, which is
// defined behaviour, where a plain signed increment would not be.

#include <cstdint>

namespace velquor::nn::core {

inline std::int32_t increment_wrapping(std::int32_t count) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + 1u);
}

}  // namespace velquor::nn::core
