#include "core/softmax_rows.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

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
    _mm256_storeu_ps(lanes.data(), _mm256_mask_i32gather_ps(_mm256_setzero_ps(), logits_ + j,
                                                            offsets_, mask_, 4));
    return lanes;
  }

 private:
  const float* logits_;
  __m256i offsets_;
  __m256 mask_;
};
#else
class ColumnReader {
 public:
  ColumnReader(const float* logits, std::int64_t columns, int rows)
      : logits_(logits), columns_(columns), rows_(rows) {}

  RowLanes column(std::int64_t j) const {
    RowLanes lanes = RowLanes::Zero();
    for (int r = 0; r < rows_; ++r) lanes[r] = logits_[r * columns_ + j];
    return lanes;
  }

 private:
  const float* logits_;
  std::int64_t columns_;
  int rows_;
};
#endif

}  // namespace

RowBlockStats softmax_row_stats(const float* logits, std::int64_t columns, int rows) {
  const ColumnReader reader(logits, columns, rows);
  RowBlockStats stats;
  stats.max = reader.column(0);
  for (std::int64_t j = 1; j < columns; ++j) stats.max = stats.max.max(reader.column(j));
  stats.exp_sum = RowLanes::Zero();
  for (std::int64_t j = 0; j < columns; ++j) stats.exp_sum += (reader.column(j) - stats.max).exp();
  return stats;
}

}  // namespace velquor::nn::core
