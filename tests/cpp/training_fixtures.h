#pragma once
// Small models and data sets shared by the tests of the compiled training loop.

#include <cstdint>
#include <memory>

#include "autograd/tensor.h"
#include "layers/activation_layers.h"
#include "layers/batch_norm_layer.h"
#include "layers/conv2d_layer.h"
#include "layers/dense_layer.h"
#include "layers/dropout_layer.h"
#include "layers/flatten_layer.h"
#include "layers/pooling_layers.h"
#include "test_support.h"

namespace velquor::nn::test {

// Uniform features in [-1, 1) from a fixed seed.
inline autograd::Tensor random_features(const autograd::Shape& shape, unsigned seed) {
  autograd::Tensor features(shape);
  fill_random(features.data, seed);
  return features;
}

// One-hot rows, row r of class r % classes.
inline autograd::Tensor one_hot_rows(std::int64_t rows, std::int64_t classes) {
  autograd::Tensor targets(autograd::Shape{rows, classes});
  for (std::int64_t r = 0; r < rows; ++r) targets.data.data()[r * classes + r % classes] = 1.0f;
  return targets;
}

// 4 features -> 8 -> 3 classes.
inline std::shared_ptr<Sequential> small_mlp() {
  auto model = std::make_shared<Sequential>();
  model->register_module("fc1", std::make_shared<layers::DenseLayer>(4, 8));
  model->register_module("relu", std::make_shared<layers::ReLULayer>());
  model->register_module("fc2", std::make_shared<layers::DenseLayer>(8, 3));
  return model;
}

// Single-channel 4 x 4 images -> 3 classes, with batch normalization and dropout.
inline std::shared_ptr<Sequential> small_conv_net() {
  auto model = std::make_shared<Sequential>();
  model->register_module("conv", std::make_shared<layers::Conv2dLayer>(1, 2, 4, 4, 3, 1, 1));
  model->register_module("relu", std::make_shared<layers::ReLULayer>());
  model->register_module("pool", std::make_shared<layers::MaxPool2dLayer>(2, 4, 4, 2, 2, 0));
  model->register_module("flat", std::make_shared<layers::FlattenLayer>());
  model->register_module("norm", std::make_shared<layers::BatchNorm1dLayer>(8, 1e-5f, 0.1f));
  model->register_module("drop", std::make_shared<layers::DropoutLayer>(0.25f));
  model->register_module("fc", std::make_shared<layers::DenseLayer>(8, 3));
  return model;
}

}  // namespace velquor::nn::test
