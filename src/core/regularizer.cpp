/*
 * Computes the L2 penalty of a parameter list and adds its gradient. Every tensor that requires
 * gradients and carries the decay flag gets l2 times its data added into its gradient, and adds
 * half of l2 times its sum of squares to the returned total.
 */
#include "core/regularizer.h"

#include <numeric>
#include <stdexcept>

#include "autograd/ops/op_support.h"
#include "core/checked_setting.h"

namespace velquor::nn::core {

using autograd::Tensor;
using autograd::ops::array_of;
using autograd::ops::const_array_of;
using autograd::ops::for_each_segment;

namespace {

bool is_penalised(const Tensor& tensor) noexcept { return tensor.requires_grad && tensor.decay; }

void check_parameters(const std::vector<Tensor*>& parameters) {
  for (const Tensor* tensor : parameters) {
    if (tensor == nullptr) {
      throw std::invalid_argument("L2Regularizer: the parameter list holds a null tensor");
    }
    if (is_penalised(*tensor) && tensor->grad.size() != tensor->data.size()) {
      throw std::runtime_error("L2Regularizer: a parameter's gradient does not match its data");
    }
  }
}

}  // namespace

L2Regularizer::L2Regularizer(float l2) : l2_(finite_setting(l2, "L2Regularizer", "l2")) {}

float L2Regularizer::apply(const std::vector<Tensor*>& parameters) {
  // Checking the whole list first means that a bad entry throws before any gradient is touched.
  check_parameters(parameters);
  float total = 0.0f;
  for (Tensor* tensor : parameters) {
    if (!is_penalised(*tensor)) continue;
    const float l2 = l2_;
    for_each_segment([l2](auto grad, auto values) { grad += values * l2; }, array_of(tensor->grad),
                     const_array_of(tensor->data));
    // The sum of squares runs in ascending index order, one rounded step per element.
    const float* const data = tensor->data.data();
    const float squares = std::inner_product(data, data + tensor->data.size(), data, 0.0f);
    // Example: with l2 = 0.1, data {1, 2} gives squares 5 and adds 0.05 * 5 = 0.25 to the total,
    // while its gradient gains {0.1, 0.2}.
    total = total + (0.5f * l2_) * squares;
  }
  return total;
}

}  // namespace velquor::nn::core
