#include "core/loss.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "autograd/ops/op_support.h"
#include "autograd/tape.h"
#include "core/softmax_rows.h"

namespace velquor::nn::core {

using autograd::Tape;
using autograd::Tensor;
using autograd::ops::array_of;
using autograd::ops::const_array_of;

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

// Checks that the logits and the targets both hold the rows * classes elements that take part.
LogitRows logit_rows(const Tensor& logits, const Tensor& targets) {
  if (logits.shape.size() < 2) {
    throw std::invalid_argument(
        "SoftmaxCrossEntropyLoss needs logits with at least two dimensions");
  }
  const std::int64_t rows = logits.shape[0];
  const std::int64_t classes = logits.shape[1];
  // Within the buffer: rows * classes <= count, written so that it cannot overflow.
  if (rows > 0 && (classes < 1 || classes > logits.data.size() / rows)) {
    throw std::invalid_argument(
        "SoftmaxCrossEntropyLoss needs at least one class and rows * classes logits");
  }
  if (rows > 0 && classes > targets.data.size() / rows) {
    throw std::invalid_argument("SoftmaxCrossEntropyLoss needs rows * classes targets");
  }
  return {static_cast<std::int32_t>(rows), classes};
}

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
  array_of(b.predictions.grad) +=
      ((const_array_of(b.predictions.data) - const_array_of(b.targets.data)) * 2.0f) / n;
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
      for (std::int64_t j = row; j < row + shape.classes; ++j) {
        if (t[j] != 0.0f) total = total + ((x[j] - stats.max[r]) - logs[r]) * t[j];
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
      for (std::int64_t j = row; j < row + shape.classes; ++j) {
        g[offset + j] = ((e[j] / sum) - t[offset + j]) / n + g[offset + j];
      }
    }
  }
}

}  // namespace velquor::nn::core
