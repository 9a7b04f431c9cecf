/*
 * Storage comes from Eigen's aligned allocator, wrapped in a shared_ptr whose deleter frees it the
 * same way, and reallocate either reuses unshared storage that is large enough or swaps in fresh
 * storage. Copy assignment builds a temporary and moves it in, and fill and copy_floats split
 * their work through threads::for_each_chunk.
 */
#include "autograd/float_buffer.h"

#include <Eigen/Core>

#include <algorithm>
#include <new>
#include <utility>

#include "autograd/threads/chunk_loop.h"

namespace velquor::nn::autograd {
namespace {

std::shared_ptr<float> allocate_storage(std::int64_t count) {
  // Zero yields an empty shared_ptr, so data_ becomes null; a negative count throws before the
  // size_t conversion would turn it into a huge request.
  if (count == 0) return {};
  if (count < 0) throw std::bad_alloc();
  Eigen::aligned_allocator<float> allocator;
  const auto elements = static_cast<std::size_t>(count);
  float* const memory = allocator.allocate(elements);
  // If the control block cannot be allocated, shared_ptr runs the deleter before it rethrows.
  return std::shared_ptr<float>(memory, [elements](float* p) {
    Eigen::aligned_allocator<float>().deallocate(p, elements);
  });
}

}  // namespace

FloatBuffer::FloatBuffer(std::int64_t count) { reallocate_zeroed(count); }

FloatBuffer::FloatBuffer(const FloatBuffer& other) {
  reallocate(other.size_);
  copy_floats(other.data_, other.size_, data_);
}

FloatBuffer& FloatBuffer::operator=(const FloatBuffer& other) {
  if (this != &other) {
    // Copying into a temporary first means a failed allocation leaves *this unchanged.
    FloatBuffer copy(other);
    *this = std::move(copy);
  }
  return *this;
}

FloatBuffer::FloatBuffer(FloatBuffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

FloatBuffer& FloatBuffer::operator=(FloatBuffer&& other) noexcept {
  if (this != &other) {
    storage_ = std::move(other.storage_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void FloatBuffer::reallocate(std::int64_t count) {
  // See NOTE [ Storage reuse ].
  if (count > 0 && count <= capacity_ && storage_.use_count() == 1) {
    size_ = count;
    return;
  }
  // Allocating before any member changes leaves the buffer as it was if this throws.
  std::shared_ptr<float> fresh = allocate_storage(count);
  storage_ = std::move(fresh);
  data_ = storage_.get();
  size_ = count;
  capacity_ = count;
}

void FloatBuffer::reallocate_zeroed(std::int64_t count) {
  reallocate(count);
  fill(0.0f);
}

void FloatBuffer::fill(float value) noexcept {
  threads::for_each_chunk(size_, [&](std::int64_t first, std::int64_t count) {
    std::fill_n(data_ + first, count, value);
  });
}

void copy_floats(const float* from, std::int64_t count, float* to) noexcept {
  threads::for_each_chunk(count, [&](std::int64_t first, std::int64_t part) {
    std::copy_n(from + first, part, to + first);
  });
}

}  // namespace velquor::nn::autograd
