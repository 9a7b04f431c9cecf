#pragma once
// AdamMoments: the state that Adam and AdamW carry between steps (the step count and one pair of
// first- and second-moment buffers per bound parameter, on the tensors' buffer alignment) and
// the optimizer-state stream that holds it.
//
// Stream layout, little-endian, no header, padding or checksum:
//   int32 step count; uint64 record count n;
//   n first-moment records: int64 length L, then L float32;
//   n second-moment records: L float32 each, L taken from the matching first-moment record.
// So a state of n records holding E elements in all takes 12 + 8n + 8E bytes.

#include <cstdint>
#include <iosfwd>
#include <vector>

#include "autograd/float_buffer.h"
#include "autograd/tensor.h"

namespace velquor::nn::core {

class AdamMoments {
 public:
  // No records, step count 0.
  AdamMoments() = default;
  // Zero-filled moments as long as each parameter's data, step count 0.
  explicit AdamMoments(const std::vector<autograd::Tensor*>& parameters);

  // One record per parameter, each as long as that parameter's data.
  bool matches(const std::vector<autograd::Tensor*>& parameters) const noexcept;

  // Never negative.
  std::int32_t step_count() const noexcept { return step_count_; }
  // Counts one step, up to the largest int, where the count stays: the bias corrections
  // 1 - beta^t are exactly 1 long before (beta^t rounds to 0 from t of about 10^5 on for 0.999),
  // so a step computes the same as with a count that went on.
  void advance() noexcept;

  std::size_t size() const noexcept { return first_.size(); }
  autograd::FloatBuffer& first(std::size_t i) noexcept { return first_[i]; }
  autograd::FloatBuffer& second(std::size_t i) noexcept { return second_[i]; }
  const autograd::FloatBuffer& first(std::size_t i) const noexcept { return first_[i]; }
  const autograd::FloatBuffer& second(std::size_t i) const noexcept { return second_[i]; }

  // Writes the stream. Throws std::runtime_error "Cannot write optimizer state" when the stream
  // fails.
  void save(std::ostream& out) const;
  // Reads a whole stream from `in`, which must be able to report its size (a file or string
  // stream). Trusts nothing read: every count and length is bounded by the bytes left in the
  // stream before anything is allocated for it. Throws std::runtime_error "Optimizer state is
  // truncated or damaged" for a stream that ends early, holds impossible counts, a negative step
  // count or bytes after the second moments, and
  // "Optimizer state does not match the bound parameters" when `bound` is not empty and the
  // records do not match it (see `matches`).
  static AdamMoments load(std::istream& in, const std::vector<autograd::Tensor*>& bound);

 private:
  std::vector<autograd::FloatBuffer> first_;
  std::vector<autograd::FloatBuffer> second_;
  std::int32_t step_count_ = 0;
};

}  // namespace velquor::nn::core
