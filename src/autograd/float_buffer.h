#pragma once
// FloatBuffer: the owning storage behind a tensor's data and gradient.
//
// A buffer is a run of 32-bit floats on the alignment the build's vector unit wants (32 bytes with
// AVX, 16 otherwise), allocated through Eigen's aligned allocator. Zero elements means no storage
// and a null pointer. Copies are deep. The storage itself is reference counted so that a NumPy view
// or an exported buffer can keep the memory it was made over alive after the buffer has moved on
// to new storage: see NOTE [ Shared storage ]. Storage that nothing else shares is reused for any
// count it can hold: see NOTE [ Storage reuse ].

#include <cstdint>
#include <memory>

namespace velquor::nn::autograd {

// NOTE [ Shared storage ]
// Python can hold raw views of a buffer (`Tensor.data`, `Tensor.grad`, the buffer protocol) while
// the engine replaces that buffer: a shape change, a pool reuse with another shape, a gradient that
// grows. Each view takes a `share()` handle, so replaced storage lives until its last view goes;
// writes through such a stale view land in the old storage and never reach freed memory.
// NOTE [ Storage reuse ]
// A compiled training loop replays its graph on full batches and on a smaller last batch, so
// every output re-sizes twice per epoch. `reallocate` therefore keeps storage that no view
// shares when it can hold the new count: the buffer keeps its largest size so far as its
// capacity, and alternating sizes allocate nothing after the first round. Storage that a view
// shares is never reused: the view keeps the old values, as NOTE [ Shared storage ] says.
class FloatBuffer {
 public:
  FloatBuffer() = default;
  // `count` zero-filled elements.
  explicit FloatBuffer(std::int64_t count);
  FloatBuffer(const FloatBuffer& other);
  FloatBuffer& operator=(const FloatBuffer& other);
  // Moves leave the source empty.
  FloatBuffer(FloatBuffer&& other) noexcept;
  FloatBuffer& operator=(FloatBuffer&& other) noexcept;
  ~FloatBuffer() = default;

  float* data() const noexcept { return data_; }
  std::int64_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Gives the buffer `count` uninitialised elements: in its own storage when no `share()` handle
  // is outstanding and the storage holds that many (NOTE [ Storage reuse ]), else in new storage,
  // the old one being let go (it lives on only through outstanding handles). Zero elements
  // release the storage. Throws std::bad_alloc, leaving the buffer as it was.
  void reallocate(std::int64_t count);
  // Replaces the storage by `count` zero-filled elements.
  void reallocate_zeroed(std::int64_t count);
  // An element-wise pass (NOTE [ Element-wise passes ] in threads/chunk_loop.h).
  void fill(float value) noexcept;

  // A handle that keeps the current storage alive; empty for an empty buffer.
  std::shared_ptr<float> share() const noexcept { return storage_; }

 private:
  std::shared_ptr<float> storage_;
  float* data_ = nullptr;
  std::int64_t size_ = 0;
  std::int64_t capacity_ = 0;  // elements the storage holds
};

// Copies `count` floats from `from` to `to`, which must not overlap: an element-wise pass (NOTE [
// Element-wise passes ] in threads/chunk_loop.h).
void copy_floats(const float* from, std::int64_t count, float* to) noexcept;

}  // namespace velquor::nn::autograd
