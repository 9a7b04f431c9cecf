// Replay overhead of the compiled training loop per recorded operation, on tensors so small that
// the kernels cost next to nothing and what is left is the loop's own work.
//
//   chain  a traced chain of 1-element dense layers and rectifiers (batch of one row) trained by
//          JITGraph::fast_loop with SGD: per batch the copy of the batch, both gradient clears,
//          the replay forward, the loss, the walk backward and the optimizer step, divided by
//          the number of recorded operations.
//   tape   Tape::replay and Tape::backward alone over the same graph.
//
// Each figure is the best of several repeats. Run: build/bench/replay_overhead_engine_wide

#include <cstdio>
#include <memory>

#include "autograd/tensor.h"
#include "best_seconds.h"
#include "core/data_loader.h"
#include "core/jit_graph.h"
#include "core/loss.h"
#include "core/module.h"
#include "core/optimizer.h"
#include "layers/activation_layers.h"
#include "layers/dense_layer.h"

namespace {

using velquor::nn::autograd::Shape;
using velquor::nn::autograd::Tensor;
using namespace velquor::nn::core;
using namespace velquor::nn::layers;
using velquor::nn::bench::best_seconds;

constexpr int kLayers = 500;  // 1,000 recorded operations plus the rectifiers
constexpr int kRows = 64;     // batches of one row each
constexpr int kRepeats = 7;

class Chain final : public Module {
 public:
  Chain() {
    for (int i = 0; i < kLayers; ++i) {
      register_module("fc" + std::to_string(i), std::make_shared<DenseLayer>(1, 1));
      register_module("relu" + std::to_string(i), std::make_shared<ReLULayer>());
    }
  }
  Tensor* forward(Tensor* input) override {
    for (const Child& child : children()) input = child.second->forward(input);
    return input;
  }
};

}  // namespace

int main() {
  const auto model = std::make_shared<Chain>();
  JITGraph graph(model, std::make_shared<SGD>(1e-3f), std::make_shared<MSELoss>(), nullptr);
  Tensor features(Shape{kRows, 1});
  Tensor targets(Shape{kRows, 1});
  std::fill_n(features.data.data(), kRows, 0.5f);
  std::fill_n(targets.data.data(), kRows, 0.25f);
  DataLoader loader(features, targets, 1, false, false);
  graph.trace_batch(loader);
  const auto ops = static_cast<double>(graph.tape()->recorded_ops().size());

  const double epoch = best_seconds(kRepeats, [&] {
    loader.reset();
    graph.fast_loop(loader);
  });
  const double forward = best_seconds(kRepeats, [&] {
    for (int i = 0; i < kRows; ++i) graph.tape()->replay();
  });
  const double backward = best_seconds(kRepeats, [&] {
    for (int i = 0; i < kRows; ++i) graph.tape()->backward();
  });
  const double per_batch = 1e6 / (kRows * ops);
  std::printf("recorded operations per batch: %.0f\n", ops);
  std::printf("fast_loop, whole training step: %.3f us per recorded operation\n",
              epoch * per_batch);
  std::printf("Tape::replay alone:             %.3f us per recorded operation\n",
              forward * per_batch);
  std::printf("Tape::backward alone:           %.3f us per recorded operation\n",
              backward * per_batch);
  return 0;
}
