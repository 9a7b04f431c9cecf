#pragma once
// Operations on 2-D tensors viewed as row-major matrices: MatMulOp (matrix product, through
// Eigen on views of the tensor buffers, no copies; large products are cut into blocks shared by a
// team, with the same result for every thread count, see product_blocks.h), TransposeOp and
// AddBiasOp (adds a bias vector to every row).
//
// Operands outside what each operation can take are refused with an exception before anything
// is written, so a replay on re-shaped inputs can never run past a buffer.

#include "autograd/op.h"
#include "autograd/tensor.h"

namespace velquor::nn::autograd::ops {

// NOTE [ Element-less matrices ]
// A matrix without elements may still have a huge dimension ([0, 2^62] is a valid shape). Eigen
// would loop over that dimension doing nothing, so the kernels return before touching it; a
// product whose inner dimension is 0 is all zeros.

// Throws std::invalid_argument "MatMul requires 2D tensors" unless both operands are 2-D, and
// "MatMul inner dimensions do not agree" unless a's columns match b's rows.
void check_matmul_operands(const Tensor& a, const Tensor& b);

struct MatMulOp final : Op {
  MatMulOp(Tensor* a_in, Tensor* b_in, Tensor* out_in) : a(a_in), b(b_in), out(out_in) {}
  void forward() override;
  void backward() override;
  Tensor* a;
  Tensor* b;
  Tensor* out;
};

struct TransposeOp final : Op {
  TransposeOp(Tensor* x_in, Tensor* out_in) : x(x_in), out(out_in) {}
  // Throws std::runtime_error "TransposeOp currently only supports 2D tensors." for an input
  // that is not 2-D.
  void forward() override;
  void backward() override;
  Tensor* x;
  Tensor* out;
};

struct AddBiasOp final : Op {
  AddBiasOp(Tensor* x_in, Tensor* bias_in, Tensor* out_in) : x(x_in), bias(bias_in), out(out_in) {}
  // Throws std::invalid_argument unless x is 2-D and bias holds one element per column.
  void forward() override;
  void backward() override;
  Tensor* x;
  Tensor* bias;
  Tensor* out;
};

}  // namespace velquor::nn::autograd::ops
