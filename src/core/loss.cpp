#include "core/loss.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "autograd/ops/op_support.h"
#include "autograd/tape.h"
#include "core/softmax_rows.h"

namespace velquor::nn::core {

using autograd::Tape;
using autograd::Tensor;
using autograd::ops::array_of;
using autograd::ops::const_array_of;
using autograd::ops::for_each_segment;

float Loss::forward(Tensor* predictions, Tensor* targets) {
  if (predictions == nullptr || targets == nullptr) {
    throw std::invalid_argument("Loss.forward needs a predictions and a targets tensor");
  }
  Tensor* const previous_predictions = predictions_;
  Tensor* const previous_targets = targets_;
  predictions_ = predictions;
  targets_ = targets;
  float value = 0.0f;
  try {
    value = compute_loss();
  } catch (...) {
    predictions_ = previous_predictions;
    targets_ = previous_targets;
    throw;
  }
  held_owners_.release_all();  // the owners of the previous binding
  return value;
}

void Loss::unbind() noexcept {
  predictions_ = nullptr;
  targets_ = nullptr;
  held_owners_.release_all();
}

void Loss::backward(bool retain_graph) {
  Tape* const tape = Tape::current();
  compute_grad();
  tape->backward();
  if (!retain_graph) tape->reset();
}

Loss::Bound Loss::bound() const {
  if (predictions_ == nullptr || targets_ == nullptr) {
    throw std::runtime_error("Loss has no bound tensors: call forward first");
  }
  return {*predictions_, *targets_};
}

bool Loss::takes_gradient(const Tensor& predictions) {
  if (!predictions.requires_grad) return false;
  if (predictions.grad.size() != predictions.data.size()) {
    throw std::runtime_error("Loss predictions' gradient does not match their data");
  }
  return true;
}

namespace {

// Element i pairs with element i, so both must hold equally many.
void require_equal_counts(const Tensor& predictions, const Tensor& targets) {
  if (predictions.data.size() != targets.data.size()) {
    throw std::invalid_argument("Loss predictions and targets hold different element counts");
  }
}

// The logits viewed as rows of classes: the first two dimensions.
struct LogitRows {
  std::int32_t rows;
  std::int64_t classes;
};

// Checks that the logits and the targets both hold exactly the rows * classes elements that take
// part: anything else means targets or logits that do not line up with the rows, which would
// silently pair one row's logits with another row's targets.
LogitRows logit_rows(const Tensor& logits, const Tensor& targets) {
  if (logits.shape.size() < 2) {
    throw std::invalid_argument(
        "SoftmaxCrossEntropyLoss needs logits with at least two dimensions, got shape " +
        autograd::shape_text(logits.shape));
  }
  const std::int64_t rows = logits.shape[0];
  const std::int64_t classes = logits.shape[1];
  // rows divides the count, so the count is rows * classes exactly when the quotient is classes;
  // no product is formed, so none can overflow.
  if (rows > 0 && (classes < 1 || logits.data.size() / rows != classes)) {
    throw std::invalid_argument(
        "SoftmaxCrossEntropyLoss needs at least one class and exactly rows * classes logits, "
        "got logits of shape " + autograd::shape_text(logits.shape));
  }
  if (targets.data.size() != logits.data.size()) {
    throw std::invalid_argument(
        "SoftmaxCrossEntropyLoss needs exactly rows * classes targets, got " +
        std::to_string(targets.data.size()) + " targets for logits of shape " +
        autograd::shape_text(logits.shape));
  }
  return {static_cast<std::int32_t>(rows), classes};
}

// A row whose every logit is -inf (a padding row) has no class it could be: each class gets
// probability 0, as a single masked class does. Its value terms are then -inf * target, so a
// row with all-zero targets adds nothing to the value and nothing to the gradient, and one with a
// positive target gives +inf.
bool fully_masked(float row_max) { return row_max == -std::numeric_limits<float>::infinity(); }

}  // namespace

float MSELoss::compute_loss() const {
  const Bound b = bound();
  require_equal_counts(b.predictions, b.targets);
  const float squares = (const_array_of(b.predictions.data) - const_array_of(b.targets.data))
                            .square()
                            .sum();
  return squares / static_cast<float>(b.predictions.data.size());
}

void MSELoss::compute_grad() {
  const Bound b = bound();
  require_equal_counts(b.predictions, b.targets);
  if (!takes_gradient(b.predictions)) return;
  const float n = static_cast<float>(b.predictions.data.size());
  for_each_segment([n](auto grad, auto p, auto t) { grad += ((p - t) * 2.0f) / n; },
                   array_of(b.predictions.grad), const_array_of(b.predictions.data),
                   const_array_of(b.targets.data));
}

float SoftmaxCrossEntropyLoss::compute_loss() const {
  const Bound b = bound();
  const LogitRows shape = logit_rows(b.predictions, b.targets);
  const float* const x = b.predictions.data.data();
  const float* const t = b.targets.data.data();
  // -0 is the identity of addition, so the first term is taken over exactly.
  float total = -0.0f;
  for (std::int32_t first = 0; first < shape.rows; first += kRowBlock) {
    const int rows = std::min<std::int32_t>(kRowBlock, shape.rows - first);
    const std::int64_t offset = first * shape.classes;
    const RowBlockStats stats = softmax_row_stats(x + offset, shape.classes, rows);
    const RowLanes logs = stats.exp_sum.log();
    // One rounded addition per term, row after row and column after column. A class whose
    // target is 0 adds nothing: its term would be NaN for a masked logit of -inf (-inf * 0).
    for (int r = 0; r < rows; ++r) {
      const std::int64_t row = offset + r * shape.classes;
      const bool masked = fully_masked(stats.max[r]);
      for (std::int64_t j = row; j < row + shape.classes; ++j) {
        if (t[j] == 0.0f) continue;
        const float log_probability =
            masked ? -std::numeric_limits<float>::infinity() : (x[j] - stats.max[r]) - logs[r];
        total = total + log_probability * t[j];
      }
    }
  }
  return (-total) / static_cast<float>(shape.rows);
}

void SoftmaxCrossEntropyLoss::compute_grad() {
  const Bound b = bound();
  const LogitRows shape = logit_rows(b.predictions, b.targets);
  if (!takes_gradient(b.predictions)) return;
  const float* const x = b.predictions.data.data();
  const float* const t = b.targets.data.data();
  float* const g = b.predictions.grad.data();
  const float n = static_cast<float>(shape.rows);
  // Room for one block's exponentials; it only grows, so steady batches allocate nothing.
  const std::size_t block_size =
      static_cast<std::size_t>(std::min<std::int32_t>(kRowBlock, shape.rows) * shape.classes);
  if (exponentials_.size() < block_size) exponentials_.resize(block_size);
  float* const e = exponentials_.data();
  for (std::int32_t first = 0; first < shape.rows; first += kRowBlock) {
    const int rows = std::min<std::int32_t>(kRowBlock, shape.rows - first);
    const std::int64_t offset = first * shape.classes;
    const RowBlockStats stats = softmax_row_exponentials(x + offset, shape.classes, rows, e);
    for (int r = 0; r < rows; ++r) {
      const float sum = stats.exp_sum[r];
      const std::int64_t row = r * shape.classes;
      const bool masked = fully_masked(stats.max[r]);
      for (std::int64_t j = row; j < row + shape.classes; ++j) {
        const float probability = masked ? 0.0f : e[j] / sum;
        g[offset + j] = (probability - t[offset + j]) / n + g[offset + j];
      }
    }
  }
}

}  // namespace velquor::nn::core
