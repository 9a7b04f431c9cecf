#include "core/softmax_rows.h"

#include <immintrin.h>

namespace velquor::nn::core {
namespace {

// Reads one column of a block of rows into the lanes, lane r from row r.
#if defined(__AVX2__)
class ColumnReader {
 public:
  ColumnReader(const float* logits, std::int64_t columns, int rows) : logits_(logits) {
    alignas(32) std::int32_t offsets[kRowBlock];
    alignas(32) std::int32_t active[kRowBlock];
    for (int r = 0; r < kRowBlock; ++r) {
      offsets[r] = r < rows ? static_cast<std::int32_t>(r * columns) : 0;
      active[r] = r < rows ? -1 : 0;
    }
    offsets_ = _mm256_load_si256(reinterpret_cast<const __m256i*>(offsets));
    mask_ = _mm256_castsi256_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(active)));
  }

  RowLanes column(std::int64_t j) const {
    RowLanes lanes;
    const __m256 column =
        _mm256_mask_i32gather_ps(_mm256_setzero_ps(), logits_ + j, offsets_, mask_, 4);
    _mm256_storeu_ps(lanes.data(), column);
    return lanes;
  }

 private:
  const float* logits_;
  __m256i offsets_;
  __m256 mask_;
};
#else
// Without gathers, each half of the lanes is assembled in a register from four loads; unused
// lanes read the first row again.
class ColumnReader {
 public:
  ColumnReader(const float* logits, std::int64_t columns, int rows) : logits_(logits) {
    for (int r = 0; r < kRowBlock; ++r) offsets_[r] = r < rows ? r * columns : 0;
  }

  RowLanes column(std::int64_t j) const {
    const float* const x = logits_ + j;
    RowLanes lanes;
    _mm_storeu_ps(lanes.data(), _mm_setr_ps(x[offsets_[0]], x[offsets_[1]], x[offsets_[2]],
                                            x[offsets_[3]]));
    _mm_storeu_ps(lanes.data() + 4, _mm_setr_ps(x[offsets_[4]], x[offsets_[5]], x[offsets_[6]],
                                                x[offsets_[7]]));
    return lanes;
  }

 private:
  const float* logits_;
  std::int64_t offsets_[kRowBlock];
};
#endif

// exp(x) of every x below this is subnormal (the log of the smallest normal float). The
// vectorised exponential does not underflow there but clamps to a tiny constant; such
// exponentials are taken as 0, so that a logit far below its row's maximum adds exactly nothing.
constexpr float kSubnormalExponent = -87.33654475f;

// The statistics of one block; `store(j, exponentials of column j)` sees every exponential.
template <class Store>
RowBlockStats block_stats(const float* logits, std::int64_t columns, int rows, Store store) {
  const ColumnReader reader(logits, columns, rows);
  RowBlockStats stats;
  stats.max = reader.column(0);
  for (std::int64_t j = 1; j < columns; ++j) stats.max = stats.max.max(reader.column(j));
  stats.exp_sum = RowLanes::Zero();
  for (std::int64_t j = 0; j < columns; ++j) {
    const RowLanes shifted = reader.column(j) - stats.max;
    RowLanes exponentials = shifted.exp();
    // A plain loop over computed values, which compiles to a blend (an Eigen select would
    // evaluate the exponential lane by lane).
    for (int r = 0; r < kRowBlock; ++r) {
      exponentials[r] = shifted[r] < kSubnormalExponent ? 0.0f : exponentials[r];
    }
    store(j, exponentials);
    stats.exp_sum += exponentials;
  }
  return stats;
}

}  // namespace

RowBlockStats softmax_row_stats(const float* logits, std::int64_t columns, int rows) {
  return block_stats(logits, columns, rows, [](std::int64_t, const RowLanes&) {});
}

RowBlockStats softmax_row_exponentials(const float* logits, std::int64_t columns, int rows,
                                       float* exponentials) {
  return block_stats(logits, columns, rows, [&](std::int64_t j, const RowLanes& lanes) {
    for (int r = 0; r < rows; ++r) exponentials[r * columns + j] = lanes[r];
  });
}

}  // namespace velquor::nn::core
