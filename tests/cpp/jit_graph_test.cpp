#include "core/jit_graph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/random.h"
#include "core/loss.h"
#include "core/optimizer.h"
#include "core/regularizer.h"
#include "core/scheduler.h"
#include "test_support.h"
#include "training_fixtures.h"

namespace {

using velquor::nn::autograd::set_seed;
using velquor::nn::autograd::Shape;
using velquor::nn::autograd::Tensor;
using velquor::nn::core::Adam;
using velquor::nn::core::DataLoader;
using velquor::nn::core::InterruptionPoll;
using velquor::nn::core::JITGraph;
using velquor::nn::core::L2Regularizer;
using velquor::nn::core::Layer;
using velquor::nn::core::Loss;
using velquor::nn::core::MSELoss;
using velquor::nn::core::Optimizer;
using velquor::nn::core::ParameterList;
using velquor::nn::core::SGD;
using velquor::nn::core::SoftmaxCrossEntropyLoss;
using velquor::nn::core::StepLR;
using velquor::nn::layers::DenseLayer;
using velquor::nn::test::CurrentRecordingTape;
using velquor::nn::test::one_hot_rows;
using velquor::nn::test::random_features;
using velquor::nn::test::Sequential;
using velquor::nn::test::values_of;

// What std::cout receives while the object lives.
class CapturedStdout {
 public:
  CapturedStdout() : previous_(std::cout.rdbuf(text_.rdbuf())) {}
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;
  ~CapturedStdout() { std::cout.rdbuf(previous_); }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* previous_;
};

std::vector<std::vector<float>> parameter_values(const ParameterList& params) {
  std::vector<std::vector<float>> values;
  for (const Tensor* p : params) values.push_back(values_of(p->data));
  return values;
}

Tensor column(const std::vector<float>& values) {
  Tensor t(Shape{static_cast<std::int64_t>(values.size()), 1});
  std::copy(values.begin(), values.end(), t.data.data());
  return t;
}

// y = w x + b from zero weights over inputs of zeros, so that only the bias learns and every
// loss is known: the MSE of the bias against the targets.
struct BiasFit {
  explicit BiasFit(float learning_rate)
      : layer(std::make_shared<DenseLayer>(1, 1)), optimizer(std::make_shared<SGD>(learning_rate)),
        graph(layer, optimizer, std::make_shared<MSELoss>(), nullptr) {
    layer->weight.data.fill(0.0f);
    layer->bias.data.fill(0.0f);
  }
  static DataLoader loader(const std::vector<float>& targets, std::size_t batch_size) {
    return DataLoader(Tensor(Shape{static_cast<std::int64_t>(targets.size()), 1}), column(targets),
                      batch_size, false, false);
  }
  float bias() const { return layer->bias.data.data()[0]; }

  std::shared_ptr<DenseLayer> layer;
  std::shared_ptr<SGD> optimizer;
  JITGraph graph;
};

// Returns no tensor, or throws, from its forward.
struct BrokenModel final : Layer {
  explicit BrokenModel(bool throws_in) : throws(throws_in) {}
  Tensor* forward(Tensor*) override {
    if (throws) throw std::invalid_argument("forward failed");
    return nullptr;
  }
  bool throws;
};

TEST(JITGraph, RefusesANullModelOptimizerOrLoss) {
  const auto model = std::make_shared<DenseLayer>(1, 1);
  const auto optimizer = std::make_shared<SGD>(0.1f);
  const auto loss = std::make_shared<MSELoss>();
  EXPECT_THROW(JITGraph(nullptr, optimizer, loss, nullptr), std::invalid_argument);
  EXPECT_THROW(JITGraph(model, nullptr, loss, nullptr), std::invalid_argument);
  EXPECT_THROW(JITGraph(model, optimizer, nullptr, nullptr), std::invalid_argument);
  EXPECT_NO_THROW(JITGraph(model, optimizer, loss, nullptr));
}

// Without a successful trace there is no graph to replay: every loop refuses, also after a trace
// that failed part-way, and a forward that returns no tensor is refused by the trace itself.
TEST(JITGraph, LoopsRefuseAGraphThatIsNotTraced) {
  const auto expect_untraced = [](JITGraph& graph) {
    DataLoader loader = BiasFit::loader({1.0f, 2.0f}, 1);
    EXPECT_FALSE(graph.traced());
    EXPECT_EQ(graph.tape(), nullptr);
    EXPECT_THROW(graph.fast_loop(loader), std::runtime_error);
    EXPECT_THROW(graph.evaluate(loader), std::runtime_error);
    EXPECT_THROW(graph.fast_fit(loader, &loader, 2, 1e-4f, 10, false), std::runtime_error);
    EXPECT_EQ(loader.cursor(), 0u);
  };
  BiasFit fresh(0.1f);
  expect_untraced(fresh.graph);

  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "forward throws" : "forward returns no tensor");
    BiasFit fit(0.1f);
    DataLoader loader = BiasFit::loader({1.0f, 2.0f}, 1);
    ASSERT_NO_THROW(fit.graph.trace_batch(loader));
    JITGraph graph(std::make_shared<BrokenModel>(throws), fit.optimizer,
                   std::make_shared<MSELoss>(), nullptr);
    loader.reset();
    try {
      graph.trace_batch(loader);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& error) {
      EXPECT_TRUE(throws) << error.what();
    } catch (const std::runtime_error& error) {
      EXPECT_FALSE(throws);
      EXPECT_EQ(std::string(error.what()),
                "JITGraph.trace_batch: the model's forward returned no tensor");
    }
    expect_untraced(graph);
  }
}

TEST(JITGraph, TraceReturnsTheBatchLossWithThePenaltyAndChangesNoParameter) {
  set_seed(3);
  const auto model = velquor::nn::test::small_mlp();
  const auto penalty = std::make_shared<L2Regularizer>(0.5f);
  JITGraph graph(model, std::make_shared<SGD>(0.1f), std::make_shared<SoftmaxCrossEntropyLoss>(),
                 penalty);
  const Tensor features = random_features(Shape{10, 4}, 1);
  const Tensor targets = one_hot_rows(10, 3);
  DataLoader loader(features, targets, 4, false, false);
  const auto before = parameter_values(model->parameters());

  const float loss = graph.trace_batch(loader);

  EXPECT_EQ(loader.cursor(), 4u);
  EXPECT_EQ(parameter_values(model->parameters()), before);
  for (const Tensor* p : model->parameters()) {
    EXPECT_EQ(values_of(p->grad), std::vector<float>(p->grad.size(), 0.0f));
  }
  EXPECT_EQ(graph.params(), model->parameters());
  EXPECT_FALSE(graph.tape()->recorded_ops().empty());
  // The same batch run by hand: the loss of the predictions plus the penalty.
  CurrentRecordingTape tape;
  Tensor first_rows(Shape{4, 4});
  Tensor first_targets(Shape{4, 3});
  DataLoader again(features, targets, 4, false, false);
  again.next_batch(first_rows, first_targets);
  SoftmaxCrossEntropyLoss reference;
  const float data_loss = reference.forward(model->forward(&first_rows), &first_targets);
  ParameterList params = model->parameters();
  for (Tensor* p : params) p->ensure_grad();
  EXPECT_EQ(loss, data_loss + penalty->apply(params));
}

// The loss and the optimizer outlive the graph's tape and perhaps its model: when the trace goes
// (a new trace, the graph's end) they no longer point into either.
TEST(JITGraph, LetsGoOfTheLossAndOptimizerBindingsOfItsTrace) {
  const auto loss = std::make_shared<MSELoss>();
  const auto optimizer = std::make_shared<SGD>(0.1f);
  {
    JITGraph graph(std::make_shared<DenseLayer>(1, 1), optimizer, loss, nullptr);
    DataLoader loader = BiasFit::loader({1.0f, 2.0f}, 1);
    graph.trace_batch(loader);
    EXPECT_EQ(loss->predictions(), graph.output());
    EXPECT_EQ(optimizer->parameters(), graph.params());
  }
  EXPECT_EQ(loss->predictions(), nullptr);
  EXPECT_EQ(loss->targets(), nullptr);
  EXPECT_TRUE(optimizer->parameters().empty());

  // A binding made elsewhere since is left alone.
  Tensor predictions(Shape{1}), targets(Shape{1});
  SGD other(0.1f);
  std::vector<Tensor*> params{&predictions};
  {
    JITGraph graph(std::make_shared<DenseLayer>(1, 1), optimizer, loss, nullptr);
    DataLoader loader = BiasFit::loader({1.0f}, 1);
    graph.trace_batch(loader);
    loss->forward(&predictions, &targets);
    optimizer->set_parameters(params);
  }
  EXPECT_EQ(loss->predictions(), &predictions);
  EXPECT_EQ(optimizer->parameters(), params);
}

// Calls the graph it is traced by from its forward, as a Python forward can.
struct ReentrantModel final : Layer {
  Tensor* forward(Tensor* input) override {
    DataLoader loader = BiasFit::loader({1.0f}, 1);
    calls.push_back([&] { graph->trace_batch(loader); });
    calls.push_back([&] { graph->fast_loop(loader); });
    calls.push_back([&] { graph->evaluate(loader); });
    calls.push_back([&] { graph->fast_fit(loader, nullptr, 1, 1e-4f, 1, false); });
    calls.push_back([&] { graph->set_scheduler(nullptr); });
    for (const auto& call : calls) {
      try {
        call();
        refusals.push_back("");
      } catch (const std::runtime_error& error) {
        refusals.push_back(error.what());
      }
    }
    calls.clear();
    return input;
  }
  JITGraph* graph = nullptr;
  std::vector<std::function<void()>> calls;
  std::vector<std::string> refusals;
};

TEST(JITGraph, RefusesCallsWhileItRuns) {
  const auto model = std::make_shared<ReentrantModel>();
  JITGraph graph(model, std::make_shared<SGD>(0.1f), std::make_shared<MSELoss>(), nullptr);
  model->graph = &graph;
  DataLoader loader = BiasFit::loader({1.0f, 2.0f}, 1);
  graph.trace_batch(loader);
  EXPECT_EQ(model->refusals,
            std::vector<std::string>(5,
                                     "JITGraph is already running a trace, a training loop, an "
                                     "evaluation or a checkpoint save or load: wait for it to end"));
  EXPECT_TRUE(graph.traced());
  EXPECT_EQ(graph.fast_loop(loader).second, 1u);  // the replay runs no forward
}

TEST(JITGraph, TracingAnExhaustedLoaderIsRefusedAndKeepsTheGraph) {
  BiasFit fit(0.1f);
  DataLoader loader = BiasFit::loader({1.0f, 2.0f, 3.0f}, 2);
  fit.graph.trace_batch(loader);
  const auto tape = fit.graph.tape();
  loader.next_batch(*fit.graph.x_batch(), *fit.graph.y_batch());
  ASSERT_FALSE(loader.has_next());
  try {
    fit.graph.trace_batch(loader);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "DataLoader exhausted before JIT trace. Reset it first.");
  }
  EXPECT_EQ(fit.graph.tape(), tape);
  EXPECT_TRUE(fit.graph.traced());

  DataLoader no_full_batch(Tensor(Shape{3, 1}), column({1, 2, 3}), 4, false, true);
  EXPECT_THROW(fit.graph.trace_batch(no_full_batch), std::runtime_error);
}

TEST(JITGraph, FastLoopContinuesThePassAndDoesNothingOnAnExhaustedLoader) {
  BiasFit fit(0.5f);
  DataLoader loader = BiasFit::loader({2.0f, 2.0f, 2.0f, 2.0f, 2.0f}, 2);  // batches 2, 2, 1
  fit.graph.trace_batch(loader);
  EXPECT_EQ(fit.bias(), 0.0f);

  const auto [sum, batches] = fit.graph.fast_loop(loader);
  EXPECT_EQ(batches, 2u);  // the traced batch is not run again
  // Each step moves the bias by lr * 2 (b - 2): 0 -> 2 -> 2; the losses are 4 and 0.
  EXPECT_EQ(sum, 4.0f);
  EXPECT_EQ(fit.bias(), 2.0f);
  EXPECT_EQ(fit.graph.x_batch()->shape, (Shape{1, 1}));  // the smaller last batch

  const auto [empty_sum, no_batches] = fit.graph.fast_loop(loader);
  EXPECT_EQ(empty_sum, 0.0f);
  EXPECT_EQ(no_batches, 0u);
  EXPECT_EQ(fit.bias(), 2.0f);
}

// Runs its one child twice, registered once.
struct TwiceThrough final : velquor::nn::core::Module {
  explicit TwiceThrough(const std::shared_ptr<Layer>& layer) { register_module("fc", layer); }
  Tensor* forward(Tensor* input) override {
    Layer& layer = *children().front().second;
    return layer.forward(layer.forward(input));
  }
};

// The same layer in two sub-modules of its own (tied weights), run by each in turn.
std::shared_ptr<Sequential> tied_in_two_sub_modules(const std::shared_ptr<Layer>& layer) {
  auto model = std::make_shared<Sequential>();
  for (const char* name : {"encoder", "decoder"}) {
    auto part = std::make_shared<Sequential>();
    part->register_module("fc", layer);
    model->register_module(name, part);
  }
  return model;
}

// A layer shared by two sub-modules is one set of weights: it trains exactly as when registered
// once, stepped once per step, with one set of optimizer state and its penalty counted once.
TEST(JITGraph, ALayerSharedByTwoSubModulesTrainsAsOneRegistration) {
  const struct {
    const char* name;
    std::function<std::shared_ptr<Optimizer>()> make_optimizer;
    float l2;
  } cases[] = {
      {"SGD", [] { return std::make_shared<SGD>(0.1f); }, 0.0f},
      {"Adam", [] { return std::make_shared<Adam>(0.01f); }, 0.0f},
      {"SGD with L2", [] { return std::make_shared<SGD>(0.1f); }, 0.05f},
  };
  const Tensor X = random_features(Shape{12, 3}, 5);
  const Tensor y = random_features(Shape{12, 3}, 6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto train = [&](const std::function<std::shared_ptr<Layer>(std::shared_ptr<Layer>)>&
                               wrap) {
      set_seed(11);
      auto layer = std::make_shared<DenseLayer>(3, 3);
      const auto regularizer = c.l2 > 0.0f ? std::make_shared<L2Regularizer>(c.l2) : nullptr;
      JITGraph graph(wrap(layer), c.make_optimizer(), std::make_shared<MSELoss>(), regularizer);
      DataLoader loader(X, y, 4, false, false);
      std::vector<float> losses{graph.trace_batch(loader)};
      for (int pass = 0; pass < 3; ++pass) {
        losses.push_back(graph.fast_loop(loader).first);
        loader.reset();
      }
      EXPECT_EQ(graph.params().size(), 2u);
      return std::make_pair(losses, parameter_values({&layer->weight, &layer->bias}));
    };
    const auto once = train([](std::shared_ptr<Layer> l) { return std::make_shared<TwiceThrough>(l); });
    const auto tied = train(tied_in_two_sub_modules);
    EXPECT_EQ(tied.first, once.first);
    EXPECT_EQ(tied.second, once.second);
  }
}

TEST(JITGraph, EvaluateAveragesInEvaluationModeAndLeavesTheModelTraining) {
  BiasFit fit(0.5f);
  DataLoader loader = BiasFit::loader({1.0f, 3.0f, 2.0f}, 2);
  fit.graph.trace_batch(loader);
  fit.layer->eval();
  loader.reset();
  // Batch losses (0 - 1)^2 + (0 - 3)^2 over 2, and 2^2: mean (5 + 4) / 2.
  EXPECT_EQ(fit.graph.evaluate(loader), 4.5f);
  EXPECT_TRUE(fit.layer->training());
  EXPECT_EQ(fit.bias(), 0.0f);
  EXPECT_EQ(fit.graph.evaluate(loader), 0.0f);  // nothing left in the pass
}

// Replayed passes equal the same steps written by hand (forward, loss backward, optimizer step)
// bit for bit, smaller last batch, batch normalization, dropout and penalty included.
TEST(JITGraph, AReplayedPassEqualsTheHandWrittenLoop) {
  using Factory = std::shared_ptr<Sequential> (*)();
  const struct {
    const char* name;
    Factory make_model;
    Shape features;
  } cases[] = {
      {"MLP", &velquor::nn::test::small_mlp, Shape{11, 4}},
      {"convolutional network", &velquor::nn::test::small_conv_net, Shape{11, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor features = random_features(c.features, 5);
    const Tensor targets = one_hot_rows(11, 3);

    set_seed(11);
    const auto replayed = c.make_model();
    JITGraph graph(replayed, std::make_shared<Adam>(0.01f),
                   std::make_shared<SoftmaxCrossEntropyLoss>(),
                   std::make_shared<L2Regularizer>(0.01f));
    DataLoader loader(features, targets, 4, false, false);  // batches of 4, 4 and 3
    graph.trace_batch(loader);
    float replayed_sum = 0.0f;
    for (int pass = 0; pass < 2; ++pass) {  // the second pass starts on a full batch again
      loader.reset();
      const auto [sum, batches] = graph.fast_loop(loader);
      ASSERT_EQ(batches, 3u);
      replayed_sum += sum;
    }

    set_seed(11);
    const auto by_hand = c.make_model();
    Adam optimizer(0.01f);
    SoftmaxCrossEntropyLoss loss;
    L2Regularizer penalty(0.01f);
    ParameterList params = by_hand->parameters();
    optimizer.set_parameters(params);
    CurrentRecordingTape tape;
    DataLoader hand_loader(features, targets, 4, false, false);
    Tensor x(Shape{0}), y(Shape{0});
    hand_loader.next_batch(x, y);
    by_hand->forward(&x);  // the trace's forward: running statistics and dropout draws
    tape.tape().reset();
    float hand_sum = 0.0f;
    for (int pass = 0; pass < 2; ++pass) {
      hand_loader.reset();
      float pass_sum = 0.0f;
      while (hand_loader.has_next()) {
        hand_loader.next_batch(x, y);
        optimizer.zero_grad();
        float value = loss.forward(by_hand->forward(&x), &y);
        loss.backward(false);
        value += penalty.apply(params);
        optimizer.step();
        pass_sum += value;
      }
      hand_sum += pass_sum;
    }

    EXPECT_EQ(replayed_sum, hand_sum);
    EXPECT_EQ(parameter_values(replayed->parameters()), parameter_values(params));
    for (const auto& [name, tensor] : by_hand->named_parameters()) {
      EXPECT_EQ(values_of(replayed->named_parameters().at(name)->data), values_of(tensor->data))
          << name;
    }
  }
}

// Progress lines: one every max(1, epochs / 10) epochs and for the last one, in the stream's
// default number format.
TEST(JITGraphFit, PrintsProgressAtItsInterval) {
  const auto lines_for = [](const std::vector<int>& epochs, const std::string& tail) {
    std::string text;
    for (const int epoch : epochs) {
      text += "Epoch " + std::to_string(epoch) + " | Train Loss: " + tail;
    }
    return text;
  };
  std::vector<int> even;
  for (int epoch = 0; epoch <= 24; epoch += 2) even.push_back(epoch);
  const struct {
    int epochs;
    std::vector<int> printed;
  } cases[] = {{25, even},
               {5, {0, 1, 2, 3, 4}},
               {1, {0}},
               {12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
               {31, {0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.epochs);
    BiasFit fit(0.0f);  // nothing learns: every loss is the targets' mean square
    DataLoader loader = BiasFit::loader({1.0f / 3.0f}, 1);
    fit.graph.trace_batch(loader);
    CapturedStdout out;
    fit.graph.fast_fit(loader, nullptr, c.epochs, 1e-4f, 10, true);
    EXPECT_EQ(out.text(), lines_for(c.printed, "0.111111\n"));
  }
}

TEST(JITGraphFit, FormatsLossesWithSixSignificantDigits) {
  const struct {
    float target;
    const char* printed;
  } cases[] = {{std::sqrt(0.41234499f), "0.412345"}, {std::sqrt(0.5f), "0.5"},
               {0.001f, "1e-06"}, {1000.0f, "1e+06"}, {0.0f, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    BiasFit fit(0.0f);
    DataLoader train = BiasFit::loader({c.target}, 1);
    DataLoader validation = BiasFit::loader({c.target, c.target}, 1);
    fit.graph.trace_batch(train);
    CapturedStdout out;
    fit.graph.fast_fit(train, &validation, 1, 1e-4f, 10, true);
    EXPECT_EQ(out.text(), std::string("Epoch 0 | Train Loss: ") + c.printed + " | Val Loss: " +
                              c.printed + "\n");
  }
  BiasFit quiet(0.0f);
  DataLoader train = BiasFit::loader({1.0f}, 1);
  quiet.graph.trace_batch(train);
  CapturedStdout out;
  quiet.graph.fast_fit(train, &train, 30, 1e-4f, 2, false);
  EXPECT_EQ(out.text(), "");
}

// Training pulls the bias towards 1 while the validation targets are 0: only epoch 0 improves.
TEST(JITGraphFit, StopsEarlyStepsTheSchedulerAndRestoresTheBestEpoch) {
  const std::vector<float> ones(4, 1.0f), zeros(4, 0.0f);
  BiasFit best_epoch(0.1f);
  DataLoader one_epoch = BiasFit::loader(ones, 2);
  best_epoch.graph.trace_batch(one_epoch);
  best_epoch.graph.fast_fit(one_epoch, nullptr, 1, 1e-4f, 3, false);

  BiasFit fit(0.1f);
  auto scheduler = std::make_shared<StepLR>(fit.optimizer, 1, 0.5f);
  fit.graph.set_scheduler(scheduler);
  DataLoader train = BiasFit::loader(ones, 2);
  DataLoader validation = BiasFit::loader(zeros, 2);
  fit.graph.trace_batch(train);
  CapturedStdout out;
  fit.graph.fast_fit(train, &validation, 10, 1e-4f, 3, true);

  const std::string text = out.text();
  EXPECT_EQ(text.substr(text.find("Early")), "Early stopping at epoch 3\n");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);  // epochs 0 to 3, then the stop
  EXPECT_EQ(text.find("Epoch 4"), std::string::npos);
  EXPECT_EQ(scheduler->epoch(), 3);
  EXPECT_EQ(fit.optimizer->get_lr(), 0.1f * 0.125f);
  EXPECT_EQ(fit.bias(), best_epoch.bias());
  EXPECT_NE(fit.bias(), 0.0f);
}

// With batch normalization the best epoch's model is its parameters and its running statistics
// together: the restore gives back both, so the restored model has the best epoch's loss.
TEST(JITGraphFit, RestoresTheBestEpochsRunningStatisticsToo) {
  constexpr int kEpochs = 12;
  const Tensor X = random_features(Shape{32, 4}, 1);
  const Tensor y = one_hot_rows(32, 3);
  const Tensor X_val = random_features(Shape{16, 4}, 2);
  const Tensor y_val = one_hot_rows(16, 3);
  struct Run {
    std::shared_ptr<Sequential> model = std::make_shared<Sequential>();
    JITGraph graph;
    DataLoader train, validation;
    Run(const Tensor& X, const Tensor& y, const Tensor& X_val, const Tensor& y_val)
        : graph((set_seed(21), model), std::make_shared<SGD>(0.3f), std::make_shared<MSELoss>(),
                nullptr),
          train(X, y, 8, false, false), validation(X_val, y_val, 8, false, false) {
      model->register_module("fc1", std::make_shared<DenseLayer>(4, 6));
      model->register_module("norm",
                             std::make_shared<velquor::nn::layers::BatchNorm1dLayer>(6, 1e-5f, 0.5f));
      model->register_module("fc2", std::make_shared<DenseLayer>(6, 3));
      graph.trace_batch(train);
    }
    float validation_loss() {
      validation.reset();
      return graph.evaluate(validation);
    }
    std::vector<std::vector<float>> named_values() {
      std::vector<std::vector<float>> values;
      for (const auto& entry : model->named_parameters()) values.push_back(values_of(entry.second->data));
      return values;
    }
  };

  // The validation loss after each epoch, from runs without validation (which changes nothing).
  std::vector<float> losses;
  for (int epochs = 1; epochs <= kEpochs; ++epochs) {
    Run run(X, y, X_val, y_val);
    run.graph.fast_fit(run.train, nullptr, epochs, 0.0f, 0, false);
    losses.push_back(run.validation_loss());
  }
  const int best = static_cast<int>(std::min_element(losses.begin(), losses.end()) - losses.begin());
  ASSERT_LT(best, kEpochs - 1) << "the fixture must get worse after its best epoch";
  ASSERT_NE(losses.back(), losses[best]);

  Run best_epoch(X, y, X_val, y_val);
  best_epoch.graph.fast_fit(best_epoch.train, nullptr, best + 1, 0.0f, 0, false);
  Run fit(X, y, X_val, y_val);
  fit.graph.fast_fit(fit.train, &fit.validation, kEpochs, 0.0f, kEpochs, false);
  EXPECT_EQ(fit.validation_loss(), losses[best]);
  EXPECT_EQ(fit.named_values(), best_epoch.named_values());
}

// With tol 0 an equal validation loss does not improve; n_iter_no_change of 0 or less stops at
// the first epoch that does not improve; a NaN loss never improves, so with NaN from the first
// epoch nothing is snapshotted or restored.
TEST(JITGraphFit, ImprovementRules) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* name;
    float learning_rate;
    float validation_target;
    float tol;
    int n_iter_no_change;
    int stopped_at;
  } cases[] = {
      {"equal loss with tol 0", 0.0f, 1.0f, 0.0f, 2, 2},
      {"n_iter_no_change 0", 0.0f, 1.0f, 1e-4f, 0, 1},
      {"n_iter_no_change negative", 0.0f, 1.0f, 1e-4f, -3, 1},
      {"NaN validation loss", 0.25f, nan, 1e-4f, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BiasFit fit(c.learning_rate);
    DataLoader train = BiasFit::loader({2.0f, 2.0f}, 1);
    DataLoader validation = BiasFit::loader({c.validation_target}, 1);
    fit.graph.trace_batch(train);
    CapturedStdout out;
    fit.graph.fast_fit(train, &validation, 10, c.tol, c.n_iter_no_change, true);
    const std::string text = out.text();
    EXPECT_EQ(text.substr(text.find("Early")),
              "Early stopping at epoch " + std::to_string(c.stopped_at) + "\n");

    // The parameters are those of the last epoch run: nothing was restored over them.
    BiasFit unvalidated(c.learning_rate);
    DataLoader same = BiasFit::loader({2.0f, 2.0f}, 1);
    unvalidated.graph.trace_batch(same);
    unvalidated.graph.fast_fit(same, nullptr, c.stopped_at + 1, c.tol, 0, false);
    EXPECT_EQ(fit.bias(), unvalidated.bias());
  }
}

TEST(JITGraphFit, ZeroEpochsDoNothing) {
  BiasFit fit(0.5f);
  auto scheduler = std::make_shared<StepLR>(fit.optimizer, 1, 0.5f);
  fit.graph.set_scheduler(scheduler);
  DataLoader train = BiasFit::loader({1.0f, 2.0f, 3.0f}, 1);
  fit.graph.trace_batch(train);
  CapturedStdout out;
  for (const int epochs : {0, -1}) fit.graph.fast_fit(train, &train, epochs, 1e-4f, 10, true);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(scheduler->epoch(), 0);
  EXPECT_EQ(train.cursor(), 1u);
  EXPECT_EQ(fit.bias(), 0.0f);
}

// Without validation every epoch is a reset pass of fast_loop, then a scheduler step; the
// parameters are those of the last epoch. set_scheduler(nullptr) removes the scheduler.
TEST(JITGraphFit, WithoutValidationRunsEveryEpochAndStepsTheSchedulerEachTime) {
  const std::vector<float> targets{1.0f, -2.0f, 4.0f};
  BiasFit fit(0.25f);
  auto scheduler = std::make_shared<StepLR>(fit.optimizer, 2, 0.5f);
  fit.graph.set_scheduler(scheduler);
  DataLoader train = BiasFit::loader(targets, 2);
  fit.graph.trace_batch(train);
  fit.graph.fast_fit(train, nullptr, 5, 1e-4f, 1, false);
  EXPECT_EQ(scheduler->epoch(), 5);

  BiasFit by_loops(0.25f);
  DataLoader loops = BiasFit::loader(targets, 2);
  by_loops.graph.trace_batch(loops);
  for (int epoch = 1; epoch <= 5; ++epoch) {
    loops.reset();
    by_loops.graph.fast_loop(loops);
    if (epoch % 2 == 0) by_loops.optimizer->set_lr(by_loops.optimizer->get_lr() * 0.5f);
  }
  EXPECT_EQ(fit.bias(), by_loops.bias());
  EXPECT_EQ(fit.optimizer->get_lr(), by_loops.optimizer->get_lr());

  fit.graph.set_scheduler(nullptr);
  fit.graph.fast_fit(train, nullptr, 2, 1e-4f, 1, false);
  EXPECT_EQ(scheduler->epoch(), 5);
}

struct Interrupted {};

// Checks at every poll and throws at call `stop_at` (counting from 1), counting into `calls`.
InterruptionPoll stop_at_call(int& calls, int stop_at) {
  return InterruptionPoll(
      [&calls, stop_at] {
        if (++calls == stop_at) throw Interrupted{};
      },
      std::chrono::nanoseconds(0));
}

// The loops poll before every batch and every epoch, and a check that throws ends them there: the
// parameters are those of the last completed step, a validation pass hands the model back in
// training mode, and the graph runs again afterwards. With a learning rate of 0.25 every step
// halves the bias's distance to the targets' 2: 0, 1, 1.5, 1.75, ...
TEST(JITGraph, AThrowingInterruptionCheckStopsTheLoopsBetweenSteps) {
  const std::vector<float> twos(4, 2.0f);
  int calls = 0;
  {
    SCOPED_TRACE("fast_loop");
    BiasFit fit(0.25f);
    DataLoader train = BiasFit::loader(twos, 1);
    fit.graph.trace_batch(train);
    EXPECT_THROW(fit.graph.fast_loop(train, stop_at_call(calls, 3)), Interrupted);
    EXPECT_EQ(fit.bias(), 1.5f);
    EXPECT_EQ(train.cursor(), 3u);  // the traced batch and two steps
    EXPECT_EQ(fit.graph.fast_loop(train).second, 1u);
    EXPECT_EQ(fit.bias(), 1.75f);
  }
  {
    SCOPED_TRACE("evaluate");
    BiasFit fit(0.25f);
    DataLoader validation = BiasFit::loader(twos, 1);
    fit.graph.trace_batch(validation);
    fit.layer->eval();
    calls = 0;
    EXPECT_THROW(fit.graph.evaluate(validation, stop_at_call(calls, 2)), Interrupted);
    EXPECT_TRUE(fit.layer->training());
    EXPECT_EQ(validation.cursor(), 2u);
    EXPECT_EQ(fit.graph.evaluate(validation), 4.0f);  // (0 - 2)^2 each time: nothing stepped
    EXPECT_EQ(fit.bias(), 0.0f);
  }
  {
    SCOPED_TRACE("fast_fit in the validation pass of its second epoch");
    BiasFit fit(0.25f);
    const auto scheduler = std::make_shared<StepLR>(fit.optimizer, 1, 1.0f);
    fit.graph.set_scheduler(scheduler);
    DataLoader train = BiasFit::loader(twos, 1);
    DataLoader validation = BiasFit::loader({2.0f, 2.0f, 2.0f}, 1);
    fit.graph.trace_batch(train);
    calls = 0;
    // Per epoch: one poll for the epoch, four for the training batches, three for validation.
    EXPECT_THROW(
        fit.graph.fast_fit(train, &validation, 5, 1e-4f, 10, false, stop_at_call(calls, 8 + 7)),
        Interrupted);
    EXPECT_TRUE(fit.layer->training());
    EXPECT_EQ(scheduler->epoch(), 1);
    EXPECT_EQ(fit.bias(), 2.0f - 1.0f / 128.0f);  // eight steps; epoch 0's best is not restored
    EXPECT_EQ(validation.cursor(), 1u);
    EXPECT_NO_THROW(fit.graph.fast_fit(train, &validation, 1, 1e-4f, 10, false));
    EXPECT_EQ(scheduler->epoch(), 2);
  }
  {
    SCOPED_TRACE("fast_fit over a loader without a batch");
    BiasFit fit(0.25f);
    const auto scheduler = std::make_shared<StepLR>(fit.optimizer, 1, 1.0f);
    fit.graph.set_scheduler(scheduler);
    DataLoader train = BiasFit::loader(twos, 1);
    fit.graph.trace_batch(train);
    DataLoader no_batch(Tensor(Shape{1, 1}), column({2.0f}), 2, false, true);
    calls = 0;
    EXPECT_THROW(fit.graph.fast_fit(no_batch, nullptr, INT_MAX, 1e-4f, 10, false,
                                    stop_at_call(calls, 3)),
                 Interrupted);
    EXPECT_EQ(scheduler->epoch(), 2);
  }
}

// What a check runs may bind the optimizer to other tensors: the loop then stops before its next
// step instead of stepping them.
TEST(JITGraph, ATrainingLoopStopsWhenACheckBindsTheOptimizerElsewhere) {
  for (const bool in_validation : {false, true}) {
    SCOPED_TRACE(in_validation ? "fast_fit, bound in a validation pass" : "fast_loop");
    BiasFit fit(0.25f);
    DataLoader train = BiasFit::loader(std::vector<float>(4, 2.0f), 1);
    DataLoader validation = BiasFit::loader({2.0f, 2.0f}, 1);
    fit.graph.trace_batch(train);
    Tensor other(Shape{1});
    const std::vector<Tensor*> elsewhere{&other};
    int calls = 0;
    // fast_loop polls before each of its three batches; fast_fit once per epoch, then before each
    // of four training and two validation batches.
    const int binding_call = in_validation ? 6 : 2;
    InterruptionPoll rebinding(
        [&] {
          if (++calls == binding_call) fit.optimizer->set_parameters(elsewhere);
        },
        std::chrono::nanoseconds(0));
    if (in_validation) {
      EXPECT_THROW(
          fit.graph.fast_fit(train, &validation, 3, 1e-4f, 10, false, std::move(rebinding)),
          std::runtime_error);
      EXPECT_EQ(calls, 8);  // the next epoch's first poll
      EXPECT_EQ(fit.bias(), 1.875f);
    } else {
      EXPECT_THROW(fit.graph.fast_loop(train, std::move(rebinding)), std::runtime_error);
      EXPECT_EQ(fit.bias(), 1.0f);
    }
  }
}

}  // namespace
