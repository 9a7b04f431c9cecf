#include "core/weights_file.h"

#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/files/atomic_file.h"
#include "core/files/file_errors.h"
#include "core/files/regular_file.h"

namespace velquor::nn::core {
namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the weights file stores little-endian values, which are copied as they are");

void write_u32(std::ostream& stream, std::uint32_t value) {
  stream.write(reinterpret_cast<const char*>(&value), sizeof value);
}

std::uint32_t checked_u32(std::size_t value, const char* what) {
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    throw std::runtime_error(std::string("Cannot store in a weights file: ") + what);
  }
  return static_cast<std::uint32_t>(value);
}

// All bytes from the stream's position to its end: the reader works on them so that no size read
// from the file can make it allocate more than the file holds or read past it.
std::vector<char> remaining_bytes(std::istream& stream, const std::string& file_name) {
  const std::istream::pos_type start = stream.tellg();
  stream.seekg(0, std::ios::end);
  const std::istream::pos_type end = stream.tellg();
  if (start == std::istream::pos_type(-1) || end == std::istream::pos_type(-1) || end < start) {
    throw std::runtime_error("Cannot read weights file: " + file_name);
  }
  stream.seekg(start);
  std::vector<char> bytes(static_cast<std::size_t>(end - start));
  stream.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (static_cast<std::size_t>(stream.gcount()) != bytes.size()) {
    throw std::runtime_error("Cannot read weights file: " + file_name);
  }
  return bytes;
}

// Reads the file's fields in order and refuses any that would run past its end.
class FieldReader {
 public:
  FieldReader(const std::vector<char>& bytes, const std::string& file_name)
      : next_(bytes.data()), end_(bytes.data() + bytes.size()), file_name_(file_name) {}

  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - next_); }

  // `count` bytes; `what` names them in the error when the file ends first.
  const char* take(std::size_t count, const std::string& what) {
    if (count > remaining()) fail("it ends inside " + what);
    const char* const start = next_;
    next_ += count;
    return start;
  }

  std::uint32_t u32(const std::string& what) {
    std::uint32_t value;
    std::memcpy(&value, take(sizeof value, what), sizeof value);
    return value;
  }

  std::int32_t i32(const std::string& what) {
    std::int32_t value;
    std::memcpy(&value, take(sizeof value, what), sizeof value);
    return value;
  }

  [[noreturn]] void fail(const std::string& why) const {
    throw std::runtime_error("Damaged weights file (" + why + "): " + file_name_);
  }

 private:
  const char* next_;
  const char* const end_;
  const std::string& file_name_;
};

// One entry of the file as the reader found it.
struct Entry {
  std::string name;
  autograd::Shape shape;
  std::size_t elements = 0;
  const char* data = nullptr;
};

// A name as the error messages show it: a damaged one can be long or hold any bytes, so at most
// its first 64 bytes, each outside printable ASCII shown as '?'.
std::string quoted(const std::string& name) {
  constexpr std::size_t kQuotedLength = 64;
  std::string shown = name.substr(0, kQuotedLength);
  for (char& c : shown) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return shown;
}

Entry read_entry(FieldReader& reader, std::uint32_t index) {
  Entry entry;
  const std::string position = "entry " + std::to_string(index);
  const std::uint32_t name_len = reader.u32("the name length of " + position);
  const char* const name = reader.take(name_len, "the name of " + position);
  entry.name.assign(name, name_len);
  const std::string label = position + " '" + quoted(entry.name) + "'";

  const std::uint32_t ndims = reader.u32("the dimension count of " + label);
  if (ndims > reader.remaining() / sizeof(std::int32_t))
    reader.fail("it ends inside the dimensions of " + label);
  entry.shape.reserve(ndims);
  // The element count saturates just past what the rest of the file can hold, so that it can
  // neither overflow nor hide an oversized entry; a later 0 still empties the shape.
  const std::size_t room = (reader.remaining() - ndims * sizeof(std::int32_t)) / sizeof(float);
  std::size_t elements = ndims == 0 ? 0 : 1;  // no dimensions: no elements, as the writer has it
  for (std::uint32_t d = 0; d < ndims; ++d) {
    const std::int32_t dimension = reader.i32("the dimensions of " + label);
    if (dimension < 0) reader.fail("a negative dimension in " + label);
    const auto size = static_cast<std::size_t>(dimension);
    elements = (size != 0 && elements > (room + 1) / size) ? room + 1 : elements * size;
    entry.shape.push_back(dimension);
  }
  if (elements > room) reader.fail("the data of " + label + " runs past its end");
  entry.elements = elements;
  entry.data = reader.take(elements * sizeof(float), "the data of " + label);
  return entry;
}

bool shape_matches(const Tensor& tensor, const Entry& entry) {
  return tensor.shape == entry.shape &&
         static_cast<std::size_t>(tensor.data.size()) == entry.elements;
}

}  // namespace

void write_weights(std::ostream& stream, const NamedParameters& tensors) {
  write_u32(stream, checked_u32(tensors.size(), "more than 2^32 - 1 entries"));
  for (const auto& [name, tensor] : tensors) {
    write_u32(stream, checked_u32(name.size(), "a name of 2^32 bytes or more"));
    stream.write(name.data(), static_cast<std::streamsize>(name.size()));
    write_u32(stream, checked_u32(tensor->shape.size(), "2^32 dimensions or more"));
    for (const std::int64_t dimension : tensor->shape)
      write_u32(stream, static_cast<std::uint32_t>(dimension));
    stream.write(reinterpret_cast<const char*>(tensor->data.data()),
                 static_cast<std::streamsize>(tensor->data.size() * sizeof(float)));
  }
}

PendingWeights prepare_weights(std::vector<char> bytes, const NamedParameters& tensors,
                               ShapeMismatch on_mismatch, const std::string& file_name) {
  FieldReader reader(bytes, file_name);
  const std::uint32_t count = reader.u32("the entry count");

  std::vector<std::pair<Tensor*, std::size_t>> copies;
  for (std::uint32_t index = 0; index < count; ++index) {
    const Entry entry = read_entry(reader, index);
    const auto found = tensors.find(entry.name);
    if (found == tensors.end()) continue;
    if (!shape_matches(*found->second, entry)) {
      if (on_mismatch == ShapeMismatch::kSkip) continue;
      throw std::runtime_error("Tensor shape mismatch in saved weights for layer: " + entry.name);
    }
    copies.emplace_back(found->second, static_cast<std::size_t>(entry.data - bytes.data()));
  }
  // A count lower than the entries written, for one: the entries past it would be lost.
  if (reader.remaining() != 0) reader.fail("bytes follow its last entry");
  return PendingWeights(std::move(bytes), std::move(copies));
}

void PendingWeights::apply() const noexcept {
  for (const auto& [tensor, offset] : copies_) {
    if (tensor->data.empty()) continue;  // no buffer to copy into
    std::memcpy(tensor->data.data(), bytes_.data() + offset,
                static_cast<std::size_t>(tensor->data.size()) * sizeof(float));
  }
}

void read_weights(std::istream& stream, const NamedParameters& tensors, ShapeMismatch on_mismatch,
                  const std::string& file_name) {
  // Every entry is checked and matched before anything is copied: a refused file changes nothing.
  prepare_weights(remaining_bytes(stream, file_name), tensors, on_mismatch, file_name).apply();
}

void save_weights_file(const std::string& filepath, const NamedParameters& tensors) {
  files::write_file_atomically(filepath,
                              [&](std::ostream& stream) { write_weights(stream, tensors); });
}

void load_weights_file(const std::string& filepath, const NamedParameters& tensors) {
  std::optional<std::vector<char>> bytes = files::read_regular_file(filepath);
  if (!bytes) files::throw_cannot_open_for_reading(filepath);
  prepare_weights(std::move(*bytes), tensors, ShapeMismatch::kRefuse, filepath).apply();
}

}  // namespace velquor::nn::core
