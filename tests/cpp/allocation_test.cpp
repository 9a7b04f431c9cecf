// A training iteration after the first must not allocate: the tape reuses its arena, its lists
// and its pool, and operations whose output shapes are unchanged keep their buffers. This
// executable replaces the global allocation functions with counting ones to check that.
//
// Tensor buffers come from the aligned allocator, not from operator new, but every buffer is
// handed out together with a reference-counted control block, which does go through operator new:
// a reallocated buffer is therefore counted as well.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include "autograd/current_tape.h"
#include "autograd/ops/batch_norm.h"
#include "autograd/ops/conv2d.h"
#include "autograd/ops/elementwise.h"
#include "autograd/ops/matrix.h"
#include "autograd/ops/pooling.h"
#include "autograd/ops/scalar.h"
#include "autograd/ops/unary.h"
#include "autograd/tape.h"
#include "core/data_loader.h"
#include "core/jit_graph.h"
#include "core/loss.h"
#include "core/optimizer.h"
#include "core/regularizer.h"
#include "layers/activation_layers.h"
#include "layers/batch_norm_layer.h"
#include "layers/conv2d_layer.h"
#include "layers/dense_layer.h"
#include "layers/dropout_layer.h"
#include "layers/flatten_layer.h"
#include "layers/pooling_layers.h"
#include "test_support.h"
#include "training_fixtures.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* allocate(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
  void* p = nullptr;
  if (posix_memalign(&p, align, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using velquor::nn::autograd::Shape;
using velquor::nn::autograd::Tape;
using velquor::nn::autograd::Tensor;
using namespace velquor::nn::autograd::ops;

// What a model step reads: a batch, parameters, and the shapes its outputs take. Everything is
// built before counting starts; a braced shape at a call site would itself allocate.
struct Model {
  Tensor batch{Shape{8, 16}};
  Tensor image_batch{Shape{4, 2, 8}};
  Tensor weight{Shape{16, 8}, true};  // 8 + 8 + 16 rows and columns: the blocked product path
  Tensor head{Shape{8, 3}, true};     // small enough for the coefficient-wise product path
  Tensor bias{Shape{8}, true};
  Shape rows_by_features{8, 16};
  Shape rows_by_hidden{8, 8};
  Shape rows_by_classes{8, 3};
  Shape flat_images{4, 16};
  Shape one{1};

  Model() {
    for (Tensor* t : {&batch, &image_batch, &weight, &head, &bias}) {
      for (std::int64_t i = 0; i < t->data.size(); ++i) {
        t->data.data()[i] = 0.125f * static_cast<float>(i % 7) - 0.25f;
      }
    }
  }
};

void keep_owner(void* const*, std::size_t) {}

struct Step {
  const char* name;
  // Records the step's graph on the tape, running each forward as the producers do, and returns
  // the tensor whose gradient seeds backward.
  std::function<Tensor*(Tape&, Model&)> record;
};

// An output from the pool and the operation that writes it, run once: the producers' pattern.
template <class T, class... Args>
Tensor* place(Tape& tape, const Shape& shape, Args... args) {
  Tensor* out = tape.alloc_tensor(shape, true);
  tape.make_op<T>(args..., out)->forward();
  return out;
}

const Step steps[] = {
    {"element-wise and scalar operations",
     [](Tape& tape, Model& m) {
       Tensor* x = tape.push_tensor(m.batch, true);
       Tensor* sq = place<MulOp>(tape, m.rows_by_features, x, x);
       Tensor* shifted = place<AddScalarOp>(tape, m.rows_by_features, sq, 1.0f);
       Tensor* ratio = place<DivOp>(tape, m.rows_by_features, x, shifted);
       Tensor* diff = place<SubOp>(tape, m.rows_by_features, ratio, x);
       return place<MulScalarOp>(tape, m.rows_by_features, diff, 0.5f);
     }},
    {"dense layer: products and bias",
     [](Tape& tape, Model& m) {
       Tensor* x = tape.push_tensor(m.batch, false);
       Tensor* hidden = place<MatMulOp>(tape, m.rows_by_hidden, x, &m.weight);
       Tensor* biased = place<AddBiasOp>(tape, m.rows_by_hidden, hidden, &m.bias);
       return place<MatMulOp>(tape, m.rows_by_classes, biased, &m.head);
     }},
    {"transpose",
     [](Tape& tape, Model& m) {
       Tensor* x = tape.push_tensor(m.batch, true);
       Tensor* square = place<MatMulOp>(tape, m.rows_by_hidden, x, &m.weight);
       return place<TransposeOp>(tape, m.rows_by_hidden, square);
     }},
    {"activations",
     [](Tape& tape, Model& m) {
       Tensor* x = tape.push_tensor(m.batch, true);
       Tensor* r = place<ReLUOp>(tape, m.rows_by_features, x);
       Tensor* l = tape.alloc_tensor(m.rows_by_features, true);
       tape.make_op<LeakyReLUOp>(r, l, 0.1f)->forward();
       Tensor* e = place<ExpOp>(tape, m.rows_by_features, l);
       return place<LogOp>(tape, m.rows_by_features, e);
     }},
    {"sum and mean",
     [](Tape& tape, Model& m) {
       Tensor* x = tape.push_tensor(m.batch, true);
       Tensor* mean = place<MeanOp>(tape, m.one, x);
       Tensor* sum = place<SumOp>(tape, m.one, x);
       return place<AddOp>(tape, m.one, mean, sum);
     }},
    {"flatten",
     [](Tape& tape, Model& m) {
       Tensor* images = tape.push_tensor(m.image_batch, true);
       return place<FlattenOp>(tape, m.flat_images, images);
     }},
};

TEST(SteadyState, AnIterationAfterTheFirstAllocatesNothing) {
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Model model;
    Tape tape(true);
    std::vector<long> counts;
    for (int iteration = 0; iteration < 25; ++iteration) {
      allocations = 0;
      counting = true;
      tape.hold_owner(&model, keep_owner);
      Tensor* loss = step.record(tape, model);
      loss->grad.fill(1.0f);
      tape.backward();
      tape.replay();  // the compiled loop's pass over the next batch
      tape.backward();
      tape.reset();
      counting = false;
      counts.push_back(allocations.load());
    }
    ASSERT_GT(counts.front(), 0);  // the first iteration does grow the tape, and is seen doing so
    const std::vector<long> steady(counts.begin() + 1, counts.end());
    EXPECT_EQ(steady, std::vector<long>(steady.size(), 0))
        << "allocations per iteration after the first";
  }
}

// A model recorded once through its layers, then replayed forward and backward as the compiled
// loop does: on full batches, on the smaller last batch of an epoch, and in evaluation mode. After
// the first replay of each phase (which re-sizes the outputs and caches whose shape changed),
// replays allocate nothing.
TEST(SteadyState, ReplaysOfAModelRecordedThroughItsLayersAllocateNothing) {
  using velquor::nn::autograd::CurrentTapeGuard;
  using namespace velquor::nn::layers;
  velquor::nn::test::Sequential model;
  model.register_module("conv", std::make_shared<Conv2dLayer>(1, 2, 6, 6, 3, 1, 1));  // [N, 2 x 6 x 6]
  model.register_module("relu", std::make_shared<ReLULayer>());
  model.register_module("pool", std::make_shared<MaxPool2dLayer>(2, 6, 6, 2, 2, 0));  // [N, 2 x 3 x 3]
  model.register_module("flat", std::make_shared<FlattenLayer>());
  model.register_module("norm", std::make_shared<BatchNorm1dLayer>(18, 1e-5f, 0.1f));
  model.register_module("fc", std::make_shared<DenseLayer>(18, 8));
  model.register_module("leaky", std::make_shared<LeakyReLULayer>(0.01f));
  model.register_module("drop", std::make_shared<DropoutLayer>(0.5f));

  Tape tape(true);
  const CurrentTapeGuard current(&tape);
  Tensor batch(Shape{32, 36});
  velquor::nn::test::fill_random(batch.data, 1);
  Tensor* x = tape.push_tensor(batch, false);
  Tensor* y = model.forward(x);

  struct Phase {
    const char* name;
    Shape batch;
    bool training;
  };
  for (const Phase& phase : {Phase{"full batches", {32, 36}, true}, Phase{"a smaller batch", {5, 36}, true},
                             Phase{"evaluation mode", {5, 36}, false}}) {
    SCOPED_TRACE(phase.name);
    x->resize(phase.batch);
    velquor::nn::test::fill_random(x->data, 2);
    model.train(phase.training);
    std::vector<long> counts;
    counts.reserve(20);
    for (int replay = 0; replay < 20; ++replay) {
      allocations = 0;
      counting = true;
      tape.zero_grad();
      tape.replay();
      y->grad.fill(1.0f);
      tape.backward();
      counting = false;
      counts.push_back(allocations.load());
    }
    const std::vector<long> steady(counts.begin() + 1, counts.end());
    EXPECT_EQ(steady, std::vector<long>(steady.size(), 0)) << "allocations per replay after the first";
  }
}

// The image operations own buffers sized by their runs (column matrices, per-thread sums, chosen
// positions, normalisation caches). A graph recorded once and replayed, as the compiled loop does,
// allocates nothing after its first replay on a batch size, in training and in evaluation mode; a
// smaller batch reuses the buffers of a larger one apart from the outputs and caches whose shape
// changes.
TEST(SteadyState, ReplayingImageOperationsAllocatesNothing) {
  Tensor images{Shape{8, 36}};  // 8 single-channel 6 x 6 images
  Tensor weight{Shape{2, 9}, true};
  Tensor bias{Shape{1, 2}, true};
  Tensor gamma{Shape{1, 18}, true};
  Tensor beta{Shape{1, 18}, true};
  Tensor running_mean{Shape{1, 18}};
  Tensor running_var{Shape{1, 18}};
  bool training = true;
  for (Tensor* t : {&images, &weight, &bias, &gamma}) {
    for (std::int64_t i = 0; i < t->data.size(); ++i) {
      t->data.data()[i] = 0.125f * static_cast<float>(i % 11) - 0.5f;
    }
  }
  running_var.data.fill(1.0f);

  const Shape convolved{8, 72}, pooled{8, 18}, smaller{4, 36};

  Tape tape(true);
  Tensor* x = tape.push_tensor(images, true);
  Tensor* maps = tape.alloc_tensor(convolved, true);  // 2 channels of 6 x 6: pad 1
  tape.make_op<Conv2dOp>(x, &weight, &bias, maps, 1, 2, 6, 6, 3, 1, 1)->forward();
  Tensor* pooled_maps = tape.alloc_tensor(pooled, true);  // 2 channels of 3 x 3
  tape.make_op<MaxPool2dOp>(maps, pooled_maps, 2, 6, 6, 2, 2, 0)->forward();
  Tensor* normalised = tape.alloc_tensor(pooled, true);
  tape.make_op<BatchNorm1dOp>(pooled_maps, &gamma, &beta, normalised, &running_mean, &running_var, 0.1f,
                              1e-5f, &training)
      ->forward();

  struct Phase {
    const char* name;
    bool smaller_batch;
    bool training;
  };
  for (const Phase& phase : {Phase{"the traced batch", false, true}, Phase{"a smaller batch", true, true},
                             Phase{"evaluation mode", true, false}}) {
    SCOPED_TRACE(phase.name);
    if (phase.smaller_batch) x->resize(smaller);
    training = phase.training;
    std::vector<long> counts;
    for (int replay = 0; replay < 5; ++replay) {
      allocations = 0;
      counting = true;
      tape.replay();
      normalised->grad.fill(1.0f);
      tape.backward();
      counting = false;
      counts.push_back(allocations.load());
    }
    const std::vector<long> steady(counts.begin() + 1, counts.end());
    EXPECT_EQ(steady, std::vector<long>(steady.size(), 0)) << "allocations per replay after the first";
  }
}

// Counts the allocations of each of `iterations` runs of `run`.
std::vector<long> allocations_per_run(int iterations, const std::function<void()>& run) {
  std::vector<long> counts;
  for (int i = 0; i < iterations; ++i) {
    allocations = 0;
    counting = true;
    run();
    counting = false;
    counts.push_back(allocations.load());
  }
  return counts;
}

// The training objects' per-batch calls, after a first call that may size what they keep.
TEST(SteadyState, TrainingCallsAfterTheFirstAllocateNothing) {
  using namespace velquor::nn::core;
  Tensor weight{Shape{64, 33}, true, true};
  Tensor bias{Shape{33}, true};
  Tensor logits{Shape{19, 10}, true};
  Tensor targets{Shape{19, 10}};
  for (Tensor* t : {&weight, &bias, &logits}) {
    for (std::int64_t i = 0; i < t->data.size(); ++i) {
      t->data.data()[i] = 0.01f * static_cast<float>(i % 13) - 0.05f;
      t->grad.data()[i] = 0.02f * static_cast<float>(i % 5) - 0.04f;
    }
  }
  const std::vector<Tensor*> params{&weight, &bias};
  SGD sgd(0.1f);
  Adam adam(0.01f);
  AdamW adamw(0.01f, 0.1f);
  for (Optimizer* optimizer : std::vector<Optimizer*>{&sgd, &adam, &adamw}) {
    optimizer->set_parameters(params);
  }
  MSELoss mse;
  SoftmaxCrossEntropyLoss cross_entropy;
  L2Regularizer l2(1e-4f);

  Tensor features{Shape{10, 3, 4}};
  Tensor labels{Shape{10, 2}};
  DataLoader loader(features, labels, 5, true, false);
  Tensor x_batch{Shape{1}}, y_batch{Shape{1}};

  const struct {
    const char* name;
    std::function<void()> run;
  } calls[] = {
      {"SGD step", [&] { sgd.step(); }},
      {"Adam step", [&] { adam.step(); }},
      {"AdamW step", [&] { adamw.step(); }},
      {"zero_grad", [&] { adam.zero_grad(); }},
      {"MSE forward and gradient", [&] { mse.forward(&logits, &targets); mse.compute_grad(); }},
      {"cross-entropy forward and gradient",
       [&] { cross_entropy.forward(&logits, &targets); cross_entropy.compute_grad(); }},
      {"L2 penalty", [&] { l2.apply(params); }},
      {"DataLoader batches", [&] {
         if (!loader.has_next()) loader.reset();
         loader.next_batch(x_batch, y_batch);
       }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    const std::vector<long> counts = allocations_per_run(10, call.run);
    const std::vector<long> steady(counts.begin() + 1, counts.end());
    EXPECT_EQ(steady, std::vector<long>(steady.size(), 0))
        << "allocations per call after the first";
  }
}

// The compiled loop over a pass whose last batch is smaller: after the first epoch (which sizes
// every buffer for both batch shapes) no batch allocates, neither the full ones nor the smaller
// one nor the first full one after it, in training and in validation.
TEST(SteadyState, CompiledLoopBatchesAfterTheFirstEpochAllocateNothing) {
  using namespace velquor::nn::core;
  using velquor::nn::test::one_hot_rows;
  using velquor::nn::test::random_features;
  const struct {
    const char* name;
    std::shared_ptr<velquor::nn::test::Sequential> model;
    Shape features;
  } cases[] = {
      {"MLP", velquor::nn::test::small_mlp(), Shape{11, 4}},
      {"convolutional network", velquor::nn::test::small_conv_net(), Shape{11, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JITGraph graph(c.model, std::make_shared<Adam>(0.01f),
                   std::make_shared<SoftmaxCrossEntropyLoss>(),
                   std::make_shared<L2Regularizer>(0.01f));
    // Batches of 4, 4 and 3 rows.
    DataLoader loader(random_features(c.features, 3), one_hot_rows(11, 3), 4, true, false);
    graph.trace_batch(loader);
    loader.reset();
    graph.fast_loop(loader);
    loader.reset();
    graph.evaluate(loader);
    // Each run is a whole pass of three batches.
    const std::vector<long> epochs = allocations_per_run(4, [&] {
      loader.reset();
      ASSERT_EQ(graph.fast_loop(loader).second, 3u);
      loader.reset();
      graph.evaluate(loader);
    });
    EXPECT_EQ(epochs, std::vector<long>(4, 0)) << "allocations per epoch after the first";
  }
}

}  // namespace
