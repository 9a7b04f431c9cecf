#pragma once
// Operations between a tensor and one number fixed when the operation is made: AddScalarOp,
// SubScalarOp, RSubScalarOp (number minus tensor), MulScalarOp, DivScalarOp and RDivScalarOp
// (number divided by tensor), recorded by the Tensor operators with a number on either side.
// Every product and quotient is rounded on its own and division is a true division, so both
// builds agree bit for bit.

#include "autograd/op.h"
#include "autograd/tensor.h"

namespace velquor::nn::autograd::ops {

// Members shared by the six classes; the pointers are not owned.
struct ScalarOp : Op {
  ScalarOp(Tensor* x_in, float scalar_in, Tensor* out_in) : x(x_in), out(out_in), scalar(scalar_in) {}
  Tensor* x;
  Tensor* out;
  float scalar;
};

struct AddScalarOp final : ScalarOp {
  using ScalarOp::ScalarOp;
  void forward() override;
  void backward() override;
};

struct SubScalarOp final : ScalarOp {
  using ScalarOp::ScalarOp;
  void forward() override;
  void backward() override;
};

struct RSubScalarOp final : ScalarOp {
  using ScalarOp::ScalarOp;
  void forward() override;
  void backward() override;
};

struct MulScalarOp final : ScalarOp {
  using ScalarOp::ScalarOp;
  void forward() override;
  void backward() override;
};

struct DivScalarOp final : ScalarOp {
  using ScalarOp::ScalarOp;
  void forward() override;
  void backward() override;
};

struct RDivScalarOp final : ScalarOp {
  using ScalarOp::ScalarOp;
  void forward() override;
  void backward() override;
};

// x.grad += out.grad, after checking both have `x`'s element count: the backward of every
// operation whose output gradient passes through unchanged (AddScalarOp, SubScalarOp, FlattenOp).
void pass_gradient_through(const char* op_name, Tensor& x, const Tensor& out);

}  // namespace velquor::nn::autograd::ops
