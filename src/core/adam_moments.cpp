#include "core/adam_moments.h"

#include <istream>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <utility>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the optimizer-state stream is written in the machine's own little-endian layout");

namespace velquor::nn::core {

using autograd::FloatBuffer;
using autograd::Tensor;

namespace {

[[noreturn]] void damaged() { throw std::runtime_error("Optimizer state is truncated or damaged"); }

[[noreturn]] void mismatched() {
  throw std::runtime_error("Optimizer state does not match the bound parameters");
}

// Reads raw values from a stream while keeping count of the bytes that are left in it, so that
// no size read from the stream is believed beyond what the stream can still deliver.
class BoundedReader {
 public:
  explicit BoundedReader(std::istream& in) : in_(in), remaining_(bytes_left(in)) {}

  std::uint64_t remaining() const noexcept { return remaining_; }

  template <class T>
  T read() {
    T value;
    read_bytes(&value, sizeof(T));
    return value;
  }

  // A buffer of `count` floats read from the stream, allocated only once the stream is known to
  // hold them.
  FloatBuffer read_floats(std::uint64_t count) {
    if (count > remaining_ / sizeof(float)) damaged();
    FloatBuffer buffer;
    buffer.reallocate(static_cast<std::int64_t>(count));
    read_bytes(buffer.data(), count * sizeof(float));
    return buffer;
  }

 private:
  static std::uint64_t bytes_left(std::istream& in) {
    const std::istream::pos_type here = in.tellg();
    if (here == std::istream::pos_type(-1) || !in.seekg(0, std::ios::end)) damaged();
    const std::istream::pos_type end = in.tellg();
    if (end == std::istream::pos_type(-1) || !in.seekg(here)) damaged();
    return static_cast<std::uint64_t>(end - here);
  }

  void read_bytes(void* destination, std::uint64_t count) {
    if (count > remaining_) damaged();
    if (count == 0) return;
    if (!in_.read(static_cast<char*>(destination), static_cast<std::streamsize>(count))) damaged();
    remaining_ -= count;
  }

  std::istream& in_;
  std::uint64_t remaining_;
};

template <class T>
void write_value(std::ostream& out, const T& value) {
  out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

void write_floats(std::ostream& out, const FloatBuffer& buffer) {
  out.write(reinterpret_cast<const char*>(buffer.data()),
            static_cast<std::streamsize>(buffer.size() * static_cast<std::int64_t>(sizeof(float))));
}

}  // namespace

AdamMoments::AdamMoments(const std::vector<Tensor*>& parameters) {
  first_.reserve(parameters.size());
  second_.reserve(parameters.size());
  for (const Tensor* parameter : parameters) {
    first_.emplace_back(parameter->data.size());
    second_.emplace_back(parameter->data.size());
  }
}

bool AdamMoments::matches(const std::vector<Tensor*>& parameters) const noexcept {
  if (first_.size() != parameters.size()) return false;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (first_[i].size() != parameters[i]->data.size()) return false;
  }
  return true;
}

void AdamMoments::advance() noexcept {
  // A count that wrapped to negative values would reach 0 again, where 1 - beta^0 divides by 0.
  if (step_count_ < std::numeric_limits<std::int32_t>::max()) ++step_count_;
}

void AdamMoments::save(std::ostream& out) const {
  write_value(out, step_count_);
  write_value(out, static_cast<std::uint64_t>(first_.size()));
  for (const FloatBuffer& m : first_) {
    write_value(out, static_cast<std::int64_t>(m.size()));
    write_floats(out, m);
  }
  for (const FloatBuffer& v : second_) write_floats(out, v);
  if (!out) throw std::runtime_error("Cannot write optimizer state");
}

AdamMoments AdamMoments::load(std::istream& in, const std::vector<Tensor*>& bound) {
  BoundedReader reader(in);
  AdamMoments loaded;
  loaded.step_count_ = reader.read<std::int32_t>();
  if (loaded.step_count_ < 0) damaged();  // counting never goes below 0
  const auto count = reader.read<std::uint64_t>();
  if (count > reader.remaining() / sizeof(std::int64_t)) damaged();  // every record has a length
  if (!bound.empty() && count != bound.size()) mismatched();
  // The record lists grow with the records actually read, not with the count claimed.
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto length = reader.read<std::int64_t>();
    // Each element is stored twice, once per moment.
    const std::uint64_t storable = reader.remaining() / (2 * sizeof(float));
    if (length < 0 || static_cast<std::uint64_t>(length) > storable) damaged();
    if (!bound.empty() && length != bound[i]->data.size()) mismatched();
    loaded.first_.push_back(reader.read_floats(static_cast<std::uint64_t>(length)));
  }
  loaded.second_.reserve(loaded.first_.size());
  for (const FloatBuffer& m : loaded.first_) {
    loaded.second_.push_back(reader.read_floats(static_cast<std::uint64_t>(m.size())));
  }
  if (reader.remaining() != 0) damaged();
  return loaded;
}

}  // namespace velquor::nn::core
