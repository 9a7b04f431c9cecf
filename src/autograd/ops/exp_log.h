#pragma once
// The single-precision exponential and natural logarithm of a run of floats: the kernels of ExpOp
// and LogOp, on the recorded and on the direct path alike.
//
// Whole packets of the build's vector width (8 floats in _engine_wide, 4 in _engine_base) go
// through Eigen's vectorised functions, the floats after the last whole packet through the C
// library's expf and logf, so an element's last bits depend on where it falls and on the build.
// Eigen's functions stay within 1.3 ulps only where the result is a normal float: below that its
// exponential stops at about 2.9e-39 and its logarithm takes every denormal for the smallest
// normal float. A packet lane whose input lies below that range, or is NaN, therefore takes the
// C library's value, and every element has expf's and logf's special values: e^x underflows
// through the denormals to 0 (e^-inf = 0) and overflows to +inf, ln 0 = -inf, ln of a negative
// number is NaN, ln(+inf) = +inf, and NaN gives NaN.

#include <cstdint>

namespace velquor::nn::autograd::ops {

// out[i] = e^in[i] for i < count; `out` may alias `in`.
void exp_values(const float* in, float* out, std::int64_t count);

// out[i] = ln in[i] for i < count; `out` may alias `in`.
void log_values(const float* in, float* out, std::int64_t count);

}  // namespace velquor::nn::autograd::ops
