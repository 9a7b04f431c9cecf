#pragma once
// Helpers shared by the operation kernels: Eigen views of tensor buffers and the shape checks
// that keep every kernel inside its buffers.
//
// Python code can re-shape a tensor between an operation's forward and its backward (the
// `shape` setter, a tape handing a pool tensor out again). Backward kernels therefore check the
// buffer counts they rely on and throw std::runtime_error instead of running past a buffer.

#include <Eigen/Core>

#include <cstdint>
#include <initializer_list>

#include "autograd/tensor.h"
#include "autograd/threads/chunk_loop.h"

namespace velquor::nn::autograd::ops {

// Tensor buffers always start on the build's vector alignment (float_buffer.h).
using ArrayMap = Eigen::Map<Eigen::ArrayXf, Eigen::AlignedMax>;
using ConstArrayMap = Eigen::Map<const Eigen::ArrayXf, Eigen::AlignedMax>;
using RowMajorMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using MatrixMap = Eigen::Map<RowMajorMatrix, Eigen::AlignedMax>;
using ConstMatrixMap = Eigen::Map<const RowMajorMatrix, Eigen::AlignedMax>;

inline ArrayMap array_of(FloatBuffer& buffer) { return ArrayMap(buffer.data(), buffer.size()); }
inline ConstArrayMap const_array_of(const FloatBuffer& buffer) {
  return ConstArrayMap(buffer.data(), buffer.size());
}

// An element-wise pass (NOTE [ Element-wise passes ] in threads/chunk_loop.h) over arrays as long
// as `array`: calls pass(array.segment(...), others.segment(...)...) for consecutive segments that
// together cover them once. The arrays are taken by value: maps, whose segments write through.
template <class Pass, class Array, class... Arrays>
void for_each_segment(const Pass& pass, Array array, Arrays... others) {
  threads::for_each_chunk(array.size(), [&](std::int64_t first, std::int64_t count) {
    pass(array.segment(first, count), others.segment(first, count)...);
  });
}

// target += addend, element by element; both as long.
void add_into(ArrayMap target, ConstArrayMap addend);

// Whether `tensor` has exactly these dimensions; builds no Shape.
bool has_shape(const Tensor& tensor, std::initializer_list<std::int64_t> dimensions);

// The output rule for an output shape given as dimensions: like `Tensor::resize`, but a Shape is
// built only when the output really changes, so a run with unchanged shapes allocates nothing.
void resize_output(Tensor& out, std::initializer_list<std::int64_t> dimensions);

// Gives an operation's own scratch buffer `count` uninitialised elements, unless it holds that many
// already: buffers are reallocated only when their size changes.
void size_buffer(FloatBuffer& buffer, std::int64_t count);

// Throws std::invalid_argument(message) unless both shapes have the same dimensions.
void require_same_shape(const Tensor& a, const Tensor& b, const char* message);

// Throws std::runtime_error unless every tensor's data holds `count` elements and so does its
// gradient when it requires one: the check that precedes an element-wise backward.
void require_backward_counts(const char* op_name, std::int64_t count,
                             std::initializer_list<const Tensor*> inputs);

// For the one-input operations: false when `x` takes no gradient; otherwise checks that x and
// its gradient hold as many elements as `out`'s gradient and returns true.
bool input_takes_gradient(const char* op_name, const Tensor& x, const Tensor& out);

// Throws std::runtime_error for `op_name` unless `condition`.
void require_backward(bool condition, const char* op_name);

}  // namespace velquor::nn::autograd::ops
