#include "autograd/ops/op_support.h"

#include <stdexcept>
#include <string>

namespace velquor::nn::autograd::ops {

void require_same_shape(const Tensor& a, const Tensor& b, const char* message) {
  if (a.shape != b.shape) throw std::invalid_argument(message);
}

void require_backward(bool condition, const char* op_name) {
  if (!condition) {
    throw std::runtime_error(std::string(op_name) +
                             " backward: operand shapes changed since its forward");
  }
}

void require_backward_counts(const char* op_name, std::int64_t count,
                             std::initializer_list<const Tensor*> inputs) {
  for (const Tensor* input : inputs) {
    require_backward(input->data.size() == count, op_name);
    require_backward(!input->requires_grad || input->grad.size() == count, op_name);
  }
}

}  // namespace velquor::nn::autograd::ops
