#pragma once
// Step counters of 32 bits that wrap around instead of overflowing: a counter that a long run
// (or a loaded optimizer state) drives past the largest int continues from the smallest one,
// which is defined behaviour, where plain signed increments would not be.

#include <cstdint>

namespace velquor::nn::core {

inline std::int32_t increment_wrapping(std::int32_t count) noexcept {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + 1u);
}

}  // namespace velquor::nn::core
