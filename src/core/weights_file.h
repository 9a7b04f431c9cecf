#pragma once
// The named-tensor weights file: a model's named parameters as a flat list of named tensors.
//
// Layout, little-endian, no padding: u32 count, then per entry u32 name_len, the name's bytes,
// u32 ndims, ndims x i32 dimensions, and the data as f32 in storage order. No magic number,
// version or checksum. Entries are written in the map's (byte-wise) order; readers look every
// name up and skip the names they do not know.
//
// The readers trust nothing in the file: every size is bounded by the bytes the file holds, and
// a damaged file (ending early, a negative dimension, more data than the file has, bytes after
// the last entry) is refused with std::runtime_error naming the file. They check the whole file
// before they copy anything, so a refused file leaves every tensor as it was.

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "core/layer.h"

namespace velquor::nn::core {

// What a reader does with an entry whose name is known but whose shape differs.
enum class ShapeMismatch {
  kRefuse,  // throw std::runtime_error "Tensor shape mismatch in saved weights for layer: <name>"
  kSkip,    // pass over it like an unknown name
};

// Writes `tensors` to `stream` from its current position. Does not check the stream.
void write_weights(std::ostream& stream, const NamedParameters& tensors);

// A weights file read whole, checked and matched against a model's tensors, but not yet copied
// into them: what lets a caller check several files before it changes anything. The tensors it
// points to must outlive it and keep their shapes until `apply`.
class PendingWeights {
 public:
  PendingWeights(std::vector<char> bytes, std::vector<std::pair<Tensor*, std::size_t>> copies)
      : bytes_(std::move(bytes)), copies_(std::move(copies)) {}

  // Copies every matched entry into its tensor's data buffer.
  void apply() const noexcept;

 private:
  std::vector<char> bytes_;
  std::vector<std::pair<Tensor*, std::size_t>> copies_;  // tensor, offset of its data in bytes_
};

// Checks the bytes of a whole weights file and matches them against `tensors` as `read_weights`
// does, copying nothing. `file_name` goes into the error messages.
PendingWeights prepare_weights(std::vector<char> bytes, const NamedParameters& tensors,
                               ShapeMismatch on_mismatch, const std::string& file_name);

// Reads a weights file from the current position of `stream` to its end into the data buffers
// of `tensors`; shapes, flags and gradients are never changed, and tensors whose names the file
// lacks keep their values. `file_name` goes into the error messages.
void read_weights(std::istream& stream, const NamedParameters& tensors, ShapeMismatch on_mismatch,
                  const std::string& file_name);

// Replaces the file at `filepath` whole by the weights file of `tensors` (files/atomic_file.h): a
// failed save leaves the previous file as it was. Throws std::invalid_argument for a path with a
// NUL byte (files/file_path.h), and std::runtime_error "Cannot open file for writing: <path>", "Not
// a regular file: <path>", or "Cannot write file: <path>" when the data did not all reach the file;
// "Cannot sync the folder of a file written: ..." (files/atomic_file.h) with the new file in place.
void save_weights_file(const std::string& filepath, const NamedParameters& tensors);

// Reads the regular file at `filepath` strictly (ShapeMismatch::kRefuse). Throws
// std::invalid_argument for a path with a NUL byte (files/file_path.h), std::runtime_error "Cannot
// open file for reading: <path>" for a file that does not exist or does not open, and as
// `files::read_regular_file` (files/regular_file.h) for a path that is not a regular file.
void load_weights_file(const std::string& filepath, const NamedParameters& tensors);

}  // namespace velquor::nn::core
