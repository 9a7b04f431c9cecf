#pragma once
// Tensor: the engine's one value type, a dense row-major array of 32-bit floats.
//
// `data` always holds `numel(shape)` elements. `grad` is empty until the tensor first needs a
// gradient (`ensure_grad`) and is never freed while the tensor lives. Operations, tapes and
// layers refer to tensors through raw pointers and never own them; a tensor knows nothing of any
// tape. Buffers that `resize` replaces are not initialised: every producer writes its output whole.

#include <cstdint>
#include <string>
#include <vector>

#include "autograd/float_buffer.h"

namespace velquor::nn::autograd {

using Shape = std::vector<std::int64_t>;

// The element count of a shape: 0 for the empty shape, else the product of the dimensions in
// wrapping signed 32-bit arithmetic, sign-extended. Equals the plain product for every shape that
// `check_shape` accepts.
std::int64_t numel(const Shape& shape) noexcept;
// The same rule over the dimensions [first, last).
std::int64_t numel(const std::int64_t* first, const std::int64_t* last) noexcept;

// Tensors hold at most this many elements.
inline constexpr std::int64_t kMaxElements = 2147483647;

// Throws std::invalid_argument for a shape that no tensor may have: a negative dimension, or more
// than kMaxElements elements.
void check_shape(const Shape& shape);
// The same rule over the dimensions [first, last).
void check_shape(const std::int64_t* first, const std::int64_t* last);

// `shape` as the engine's messages write it: "[2, 3]", "[]" for the empty shape.
std::string shape_text(const Shape& shape);

struct Tensor {
  FloatBuffer data;
  FloatBuffer grad;
  Shape shape;
  bool requires_grad = false;
  // Marks the weight matrices that weight decay and the L2 penalty apply to.
  bool decay = false;

  // Zero-filled data; a zero-filled gradient too when `requires_grad`. Refuses shapes that
  // `check_shape` refuses, before anything is allocated.
  explicit Tensor(const Shape& shape, bool requires_grad = false, bool decay = false);
  Tensor(const Tensor& other) = default;  // deep: both buffers, whatever requires_grad says
  Tensor& operator=(const Tensor& other) = default;
  Tensor(Tensor&& other) noexcept;  // leaves the source with an empty shape and empty buffers
  Tensor& operator=(Tensor&& other) noexcept;
  ~Tensor() = default;

  // Gives the tensor `new_shape`. When it differs from the current one, `data` becomes a new,
  // uninitialised buffer (even if the element count is unchanged); then, if `requires_grad`,
  // `ensure_grad`. Refuses invalid shapes before changing anything.
  // Builds no Shape of its own, so a re-size into a rank the tensor has had allocates nothing
  // when the buffers can hold the new count (NOTE [ Storage reuse ] in float_buffer.h).
  void resize(const Shape& new_shape);
  // The same for the dimensions [first, last).
  void resize(const std::int64_t* first, const std::int64_t* last);
  // Gives `grad` data's element count, zero-filled, unless it has that count already.
  void ensure_grad();
  // "Tensor(shape=(2, 3), requires_grad=False)".
  std::string repr() const;

  // Seeds this tensor's gradient with ones, walks the calling thread's current tape backwards and,
  // unless `retain_graph`, resets it. Throws std::runtime_error if the tensor does not require
  // gradients. Defined with the current tape.
  void backward(bool retain_graph);
};

}  // namespace velquor::nn::autograd
