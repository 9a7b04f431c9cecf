#pragma once
// The element-wise binary operations between two tensors of equal shape: AddOp, SubOp, MulOp and
// DivOp, recorded by the Tensor operators + - * /.
//
// `forward` refuses operands of different shapes (std::invalid_argument with the class's
// message, before the output is touched) and writes out[i] = a[i] op b[i]. Every product and
// quotient is rounded on its own (no fused multiply-add), so both builds agree bit for bit.
// The kernels are also what the operators' unrecorded path and the in-place operators run.

#include <cstdint>

#include "autograd/op.h"
#include "autograd/tensor.h"

namespace velquor::nn::autograd::ops {

// out[i] = a[i] op b[i] for i < count; `out` may alias either operand.
void add_values(const float* a, const float* b, float* out, std::int64_t count);
void sub_values(const float* a, const float* b, float* out, std::int64_t count);
void mul_values(const float* a, const float* b, float* out, std::int64_t count);
void div_values(const float* a, const float* b, float* out, std::int64_t count);

// Members shared by the four classes; the pointers are not owned.
struct BinaryOp : Op {
  BinaryOp(Tensor* a_in, Tensor* b_in, Tensor* out_in) : a(a_in), b(b_in), out(out_in) {}
  Tensor* a;
  Tensor* b;
  Tensor* out;
};

struct AddOp final : BinaryOp {
  static constexpr const char* kShapeMismatch = "AddOp shape mismatch";
  using BinaryOp::BinaryOp;
  void forward() override;
  void backward() override;
};

struct SubOp final : BinaryOp {
  static constexpr const char* kShapeMismatch = "SubOp shape mismatch";
  using BinaryOp::BinaryOp;
  void forward() override;
  void backward() override;
};

struct MulOp final : BinaryOp {
  static constexpr const char* kShapeMismatch = "MulOp shape mismatch";
  using BinaryOp::BinaryOp;
  void forward() override;
  void backward() override;
};

struct DivOp final : BinaryOp {
  static constexpr const char* kShapeMismatch = "DivOp shape mismatch";
  using BinaryOp::BinaryOp;
  void forward() override;
  void backward() override;
};

}  // namespace velquor::nn::autograd::ops
