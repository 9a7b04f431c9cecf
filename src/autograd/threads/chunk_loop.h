#pragma once
// for_each_chunk: the engine's parallel loop over a large element-wise pass.
//
// The pass's items (floats, or rows of floats) are cut into chunks of about kChunkFloats floats
// whose bounds follow from the item count and size alone, and the threads of a team (run_in_team,
// team_loop.h) take the next chunk as they become free. A pass of fewer than twice
// kFloatsPerThread floats stays on the calling thread: below that, waking a team costs more than
// the pass saves. Chunks are memory-bound work (TeamSize::Request::memory_bound).
//
// NOTE [ Element-wise passes ]
// Every element-wise pass over the engine's buffers runs through for_each_chunk, whatever its size.
// A pass is element-wise when each float it writes comes, by one expression, from the floats at the
// same index and from values fixed for the whole pass or for the whole row: a scalar, a bias row, a
// column's statistics. Copies and fills are such passes. Its result cannot depend on the split:
// each float is computed alike whichever thread takes its chunk. Over single floats, chunk bounds
// at multiples of kChunkFloats from the start of a buffer also keep each float on the vector or
// scalar path that one pass over the whole gives it, which matters for exp and log (the two paths
// round them differently); passes over rows do exact arithmetic alone. A pass stays whole on the
// calling thread when it combines floats of different indices (a sum, a mean, the column sums of a
// bias or batch-norm gradient, a loss's value, a softmax) or draws random numbers in index order (a
// dropout mask, weight initialisation): split, its result would depend on the split. A pass inside
// the body of another parallel loop (a sample's bias in the convolution) is part of that loop's
// work.

#include <algorithm>
#include <cstdint>

#include "autograd/threads/team_loop.h"

namespace velquor::nn::autograd::threads {

inline constexpr std::int64_t kChunkFloats = std::int64_t{1} << 14;
inline constexpr std::int64_t kFloatsPerThread = std::int64_t{1} << 16;

// Calls body(first, count) for consecutive runs of the items [0, items), each item
// `item_floats` floats, that together cover them once.
template <class Body>
void for_each_chunk(std::int64_t items, std::int64_t item_floats, const Body& body) {
  if (items <= 0) return;
  const std::int64_t item = std::max<std::int64_t>(item_floats, 1);
  const double floats = static_cast<double>(items) * static_cast<double>(item);
  const std::int64_t per_chunk = std::max<std::int64_t>(1, kChunkFloats / item);
  const std::int64_t chunks = (items + per_chunk - 1) / per_chunk;
  if (floats < 2.0 * kFloatsPerThread || chunks < 2) return body(std::int64_t{0}, items);
  run_in_team(chunks, TeamSize::Request::memory_bound(), [&](std::int64_t chunk, int) {
    const std::int64_t first = chunk * per_chunk;
    body(first, std::min(per_chunk, items - first));
  });
}

// The same over `size` floats.
template <class Body>
void for_each_chunk(std::int64_t size, const Body& body) {
  for_each_chunk(size, 1, body);
}

}  // namespace velquor::nn::autograd::threads
