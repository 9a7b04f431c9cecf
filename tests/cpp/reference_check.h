#pragma once
// Checks an operation against an independent float64 reference: its forward values against the
// reference's, and the gradient its backward adds into every input against central finite
// differences of the reference (of the sum of the output times a fixed output gradient).

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "autograd/op.h"
#include "autograd/tensor.h"
#include "test_support.h"

namespace velquor::nn::test {

// The output values for the given values of the inputs, in the order the check lists the inputs.
using Reference = std::function<Values(const std::vector<Values>& inputs)>;

// Runs op.forward() and op.backward() once, the output gradient seeded with a fixed random pattern
// and every input's gradient holding 0.5 beforehand, so that accumulation is checked too. The
// inputs must require gradients and hold their values.
inline void expect_matches_reference(autograd::Op& op, const std::vector<autograd::Tensor*>& inputs,
                                     autograd::Tensor& out, const Reference& reference, double tolerance) {
  std::vector<Values> at;
  for (const autograd::Tensor* input : inputs) at.push_back(values_in_double(input->data));
  op.forward();
  const Values expected_out = reference(at);
  expect_close(out.data, expected_out, tolerance, "output");

  fill_random(out.grad, 99);
  const Values g = values_in_double(out.grad);
  for (autograd::Tensor* input : inputs) input->grad.fill(0.5f);
  op.backward();

  const auto weighted_sum = [&](const std::vector<Values>& point) {
    const Values result = reference(point);
    double sum = 0.0;
    for (std::size_t i = 0; i < result.size(); ++i) {
      if (std::isfinite(result[i])) sum += g[i] * result[i];
    }
    return sum;
  };
  constexpr double step = 1e-6;
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    Values expected(at[k].size());
    for (std::size_t i = 0; i < at[k].size(); ++i) {
      std::vector<Values> point = at;
      point[k][i] = at[k][i] + step;
      const double up = weighted_sum(point);
      point[k][i] = at[k][i] - step;
      expected[i] = 0.5 + (up - weighted_sum(point)) / (2.0 * step);
    }
    SCOPED_TRACE(::testing::Message() << "gradient of input " << k);
    expect_close(inputs[k]->grad, expected, tolerance, "gradient");
  }
}

}  // namespace velquor::nn::test
