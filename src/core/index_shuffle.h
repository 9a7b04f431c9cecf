#pragma once
// The data loader's shuffle: a front-to-back Fisher-Yates shuffle whose bounded draws turn
// 32-bit generator outputs into indices by multiply-and-reject. The mapping from outputs to the
// permutation is fixed here, not left to a library, so that one seed gives one permutation on
// every platform.
//
// `Generator` is anything callable that returns the next 32-bit output (std::mt19937 included).

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace velquor::nn::core {

// A uniform draw from 0 .. bound-1 (bound >= 1): the high half of output * bound, redrawing the
// output while the low half falls in the small biased band below (2^32 - bound) mod bound.
template <class Generator>
std::uint32_t bounded_draw(std::uint32_t bound, Generator& next) {
  const auto draw = [&] { return std::uint64_t{static_cast<std::uint32_t>(next())} * bound; };
  std::uint64_t product = draw();
  auto low = static_cast<std::uint32_t>(product);
  if (low < bound) {
    const std::uint32_t threshold = (0u - bound) % bound;
    while (low < threshold) {
      product = draw();
      low = static_cast<std::uint32_t>(product);
    }
  }
  return static_cast<std::uint32_t>(product >> 32);
}

// Shuffles `indices` (at most 2^31 - 1 entries) in place: for i = 1 .. n-1, swaps entry i with
// entry j = bounded_draw(i + 1). Fewer than two entries draw nothing.
template <class Generator>
void shuffle_indices(std::vector<int>& indices, Generator& next) {
  for (std::size_t i = 1; i < indices.size(); ++i) {
    const std::size_t j = bounded_draw(static_cast<std::uint32_t>(i + 1), next);
    if (j != i) std::swap(indices[i], indices[j]);
  }
}

}  // namespace velquor::nn::core
