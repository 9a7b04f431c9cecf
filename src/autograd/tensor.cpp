/*
 * Tensor storage and shape rules: check_shape refuses negative dimensions and shapes beyond
 * kMaxElements, numel counts elements, and the constructor and resize run that check before sizing
 * data, then the gradient when one is tracked. shape_text and repr write the dimensions for
 * messages.
 */
#include "autograd/tensor.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace velquor::nn::autograd {

std::int64_t numel(const std::int64_t* first, const std::int64_t* last) noexcept {
  // The empty range, a rank-0 shape, counts 0 elements rather than a plain product's 1, so its
  // tensor gets empty buffers.
  if (first == last) return 0;
  std::uint32_t product = 1;  // unsigned so that the 32-bit wrap is defined
  for (; first != last; ++first) product *= static_cast<std::uint32_t>(*first);
  // For every shape check_shape accepts, the product is at most 2147483647 and never wraps; a
  // refused {65536, 65536} wraps to 0 here.
  return static_cast<std::int64_t>(static_cast<std::int32_t>(product));
}

std::int64_t numel(const Shape& shape) noexcept {
  return numel(shape.data(), shape.data() + shape.size());
}

void check_shape(const Shape& shape) { check_shape(shape.data(), shape.data() + shape.size()); }

void check_shape(const std::int64_t* first, const std::int64_t* last) {
  std::int64_t product = 1;
  for (; first != last; ++first) {
    const std::int64_t dimension = *first;
    if (dimension < 0) throw std::invalid_argument("Tensor shape has a negative dimension");
    // Dividing instead of multiplying keeps product from overflowing; in {2147483647, 2, 0} the 2
    // marks the overflow, then the 0 brings product back to 0 and the shape is accepted.
    if (dimension != 0 && product > kMaxElements / dimension) {
      product = kMaxElements + 1;  // remember the overflow; a later 0 still empties the shape
    } else {
      product *= dimension;
    }
  }
  if (product > kMaxElements) {
    throw std::invalid_argument("Tensor shape holds more than 2147483647 elements");
  }
}

// The comma operator runs check_shape before the shape is copied, so a refused shape throws before
// any buffer is allocated.
Tensor::Tensor(const Shape& shape_in, bool requires_grad_in, bool decay_in)
    : shape((check_shape(shape_in), shape_in)), requires_grad(requires_grad_in), decay(decay_in) {
  data.reallocate_zeroed(numel(shape));
  if (requires_grad) grad.reallocate_zeroed(numel(shape));
}

Tensor::Tensor(Tensor&& other) noexcept
    : data(std::move(other.data)),
      grad(std::move(other.grad)),
      shape(std::exchange(other.shape, Shape{})),
      requires_grad(other.requires_grad),
      decay(other.decay) {}

Tensor& Tensor::operator=(Tensor&& other) noexcept {
  if (this != &other) {
    data = std::move(other.data);
    grad = std::move(other.grad);
    shape = std::exchange(other.shape, Shape{});
    requires_grad = other.requires_grad;
    decay = other.decay;
  }
  return *this;
}

void Tensor::resize(const Shape& new_shape) {
  resize(new_shape.data(), new_shape.data() + new_shape.size());
}

void Tensor::resize(const std::int64_t* first, const std::int64_t* last) {
  if (!std::equal(shape.begin(), shape.end(), first, last)) {
    check_shape(first, last);
    // Room first, so that a failed allocation leaves the tensor whole and taking the shape cannot
    // fail.
    shape.reserve(static_cast<std::size_t>(last - first));
    data.reallocate(numel(first, last));
    shape.assign(first, last);
  }
  // Runs even when the shape is unchanged, so a tensor whose requires_grad was set after
  // construction gets its gradient here.
  if (requires_grad) ensure_grad();
}

void Tensor::ensure_grad() {
  if (grad.size() != data.size()) grad.reallocate_zeroed(data.size());
}

namespace {

// "2, 3": the dimensions, each as a number, between commas.
std::string dimensions_text(const Shape& shape) {
  std::ostringstream text;
  for (std::size_t i = 0; i < shape.size(); ++i) text << (i == 0 ? "" : ", ") << shape[i];
  return text.str();
}

}  // namespace

std::string shape_text(const Shape& shape) { return "[" + dimensions_text(shape) + "]"; }

std::string Tensor::repr() const {
  return "Tensor(shape=(" + dimensions_text(shape) + "), requires_grad=" +
         (requires_grad ? "True" : "False") + ")";
}

}  // namespace velquor::nn::autograd
