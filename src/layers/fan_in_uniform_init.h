#pragma once
// The weight-initialisation draw of the dense and convolution layers.
//
// Every element of `first`, then of `second`, in storage order, becomes a uniform value in
// [-1/sqrt(fan_in), 1/sqrt(fan_in)) made from one 32-bit output of the shared random engine:
// its top 24 bits scaled by 2^-24, times the interval's width, plus its low end. Every step is a
// single correctly rounded float operation, so after `set_seed` both builds draw identical values.
// The engine is held for both tensors, so a layer's values are consecutive outputs even while
// other threads draw.
//
// A layer without inputs (fan_in 0) has no bound to scale by: its bound is 0, so every element
// becomes 0.0f, yet one engine output is still consumed per element, so that the draws of the
// layers made after it stay where they would be. A negative fan_in is outside the contract.

#include "autograd/tensor.h"

namespace velquor::nn::layers {

void fan_in_uniform_init(int fan_in, autograd::Tensor& first, autograd::Tensor& second);

}  // namespace velquor::nn::layers
