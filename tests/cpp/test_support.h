#pragma once
// Small helpers shared by the C++ tests.

#include <vector>

#include "autograd/float_buffer.h"

namespace velquor::nn::test {

// A buffer's values, for comparing with EXPECT_EQ.
inline std::vector<float> values_of(const autograd::FloatBuffer& buffer) {
  return {buffer.data(), buffer.data() + buffer.size()};
}

}  // namespace velquor::nn::test
