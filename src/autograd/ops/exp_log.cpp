#include "autograd/ops/exp_log.h"

#include <Eigen/Core>

#include <cmath>
#include <limits>

#include "autograd/threads/chunk_loop.h"

namespace velquor::nn::autograd::ops {
namespace {

namespace packets = Eigen::internal;
using Packet = packets::packet_traits<float>::type;
constexpr int kLanes = packets::packet_traits<float>::size;

// A function as Eigen's packet version, the C library's scalar one, and the lowest input the
// packet version is trusted with; it is trusted from there up to +inf, overflow included.
struct Exponential {
  // ln of the smallest normal float, rounded toward zero: e^x is a normal float from here on.
  static constexpr float kPacketLowest = -87.33654f;
  static Packet packet(const Packet& x) { return packets::pexp(x); }
  static float scalar(float x) { return std::exp(x); }
};

struct Logarithm {
  static constexpr float kPacketLowest = std::numeric_limits<float>::min();
  static Packet packet(const Packet& x) { return packets::plog(x); }
  static float scalar(float x) { return std::log(x); }
};

// Gives the lanes of `x` that the packet version is not trusted with (NaN among them) the scalar
// value in `out`, which holds the packet version's results for `x`.
template <class Function>
void fix_untrusted_lanes(const Packet& x, float* out) {
  float inputs[kLanes];
  packets::pstoreu(inputs, x);
  for (int lane = 0; lane < kLanes; ++lane) {
    if (!(inputs[lane] >= Function::kPacketLowest)) out[lane] = Function::scalar(inputs[lane]);
  }
}

// One unsplit pass: whole packets from `in` on, then the tail one float at a time. A packet is
// read into a register before its results are stored, so `out` may alias `in`.
template <class Function>
void apply_to_run(const float* in, float* out, std::int64_t count) {
  const Packet lowest = packets::pset1<Packet>(Function::kPacketLowest);
  std::int64_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    const Packet x = packets::ploadu<Packet>(in + i);
    packets::pstoreu(out + i, Function::packet(x));
    // One compare and a sign-mask test per packet; only packets with such a lane go scalar.
    if (packets::predux_any(packets::pcmp_lt_or_nan(x, lowest))) {
      fix_untrusted_lanes<Function>(x, out + i);
    }
  }
  for (; i < count; ++i) out[i] = Function::scalar(in[i]);
}

// Chunks start at multiples of the vector width, so every float takes the path one pass over the
// whole run gives it (NOTE [ Element-wise passes ] in threads/chunk_loop.h).
template <class Function>
void apply(const float* in, float* out, std::int64_t count) {
  static_assert(threads::kChunkFloats % kLanes == 0);
  threads::for_each_chunk(count, [&](std::int64_t first, std::int64_t run) {
    apply_to_run<Function>(in + first, out + first, run);
  });
}

}  // namespace

void exp_values(const float* in, float* out, std::int64_t count) {
  apply<Exponential>(in, out, count);
}

void log_values(const float* in, float* out, std::int64_t count) {
  apply<Logarithm>(in, out, count);
}

}  // namespace velquor::nn::autograd::ops
