/*
 * Tests how a Module lists, names and switches the layers registered under it, and how predict
 * runs a model outside the current tape. Sequential serves as a plain container of children, and
 * DenseLayer and ReLULayer serve as leaves with and without parameters. ModeProbe and
 * ScriptedModule are test layers: one records the mode and tape each forward sees, and the other
 * lets a test make forward throw or return null. The predict tests need a recording tape installed
 * as current, which CurrentRecordingTape provides, so they can check that predict leaves it
 * untouched and current afterwards.
 */
#include "core/module.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/current_tape.h"
#include "autograd/tape.h"
#include "layers/activation_layers.h"
#include "layers/dense_layer.h"
#include "test_support.h"

namespace {

using velquor::nn::autograd::CurrentTapeGuard;
using velquor::nn::autograd::Tape;
using velquor::nn::autograd::Tensor;
using velquor::nn::core::distinct_named_parameters;
using velquor::nn::core::Layer;
using velquor::nn::core::Module;
using velquor::nn::core::NamedParameters;
using velquor::nn::core::ParameterList;
using velquor::nn::layers::DenseLayer;
using velquor::nn::layers::ReLULayer;
using velquor::nn::test::CurrentRecordingTape;
using velquor::nn::test::keys_of;
using velquor::nn::test::message_of;
using velquor::nn::test::Sequential;
using velquor::nn::test::values_of;

// Records what `forward` saw: the layer's mode and whether the current tape recorded.
struct ModeProbe final : Layer {
  // Returns its input unchanged, so a DenseLayer registered after it gets the same values it would
  // get alone. It reads Tape::current() without a null check, so a current tape must be installed
  // whenever it runs.
  Tensor* forward(Tensor* input) override {
    seen_training.push_back(training());
    seen_recording.push_back(Tape::current()->record_ops());
    return input;
  }
  // One entry per forward call: the predict test expects exactly one entry, which shows predict
  // calls forward once.
  std::vector<bool> seen_training;
  std::vector<bool> seen_recording;
};

// A module whose forward is given by the test.
struct ScriptedModule final : Module {
  // Any callable works: the failure tests pass bodies that throw or return nullptr to reach
  // predict's error paths.
  explicit ScriptedModule(std::function<Tensor*(Tensor*)> body_in) : body(std::move(body_in)) {}
  Tensor* forward(Tensor* input) override { return body(input); }
  std::function<Tensor*(Tensor*)> body;
};

// A fresh layer starts in training mode; eval() must clear it through the virtual train, and
// train(true) must set it again.
TEST(Layer, DefaultsHaveNoParametersAndEvalReachesTheVirtualTrain) {
  ReLULayer relu;
  EXPECT_TRUE(relu.training());
  EXPECT_TRUE(relu.parameters().empty());
  EXPECT_TRUE(relu.named_parameters().empty());
  relu.eval();
  EXPECT_FALSE(relu.training());
  relu.train(true);
  EXPECT_TRUE(relu.training());
}

TEST(Module, WithoutChildrenHasNothingAndSetsOnlyItsOwnMode) {
  Sequential module;
  EXPECT_TRUE(module.training());
  EXPECT_TRUE(module.parameters().empty());
  EXPECT_TRUE(module.named_parameters().empty());
  module.eval();
  EXPECT_FALSE(module.training());
}

// parameters() follows registration order, each dense layer giving weight before bias, and the
// ReLU adds nothing. named_parameters is keyed and sorted, so "fc1.bias" comes before
// "fc1.weight".
TEST(Module, ListsChildrenParametersInRegistrationOrderAndNamesThemByDottedPaths) {
  Sequential module;
  auto fc1 = std::make_shared<DenseLayer>(2, 3);
  auto fc2 = std::make_shared<DenseLayer>(3, 1);
  EXPECT_EQ(module.register_module("fc1", fc1), fc1);
  module.register_module("act", std::make_shared<ReLULayer>());
  module.register_module("fc2", fc2);

  EXPECT_EQ(module.parameters(),
            (ParameterList{&fc1->weight, &fc1->bias, &fc2->weight, &fc2->bias}));
  const NamedParameters expected{{"fc1.bias", &fc1->bias},
                                 {"fc1.weight", &fc1->weight},
                                 {"fc2.bias", &fc2->bias},
                                 {"fc2.weight", &fc2->weight}};
  EXPECT_EQ(module.named_parameters(), expected);
}

// Keys sort byte-wise: "layer10" comes before "layer2" because '1' < '2', and "encoder.fc.*" comes
// first. A nested child's key joins each level's name with a dot.
TEST(Module, NestedModulesGiveDottedPathsInByteWiseOrder) {
  auto encoder = std::make_shared<Sequential>();
  encoder->register_module("fc", std::make_shared<DenseLayer>(2, 2));
  Sequential model;
  model.register_module("layer2", std::make_shared<DenseLayer>(2, 2));
  model.register_module("layer10", std::make_shared<DenseLayer>(2, 2));
  model.register_module("encoder", encoder);
  EXPECT_EQ(keys_of(model.named_parameters()),
            (std::vector<std::string>{"encoder.fc.bias", "encoder.fc.weight", "layer10.bias",
                                      "layer10.weight", "layer2.bias", "layer2.weight"}));
}

// Both children under "fc" keep their tensors in parameters(), but in the keyed map the second
// child overwrites the first.
TEST(Module, RepeatedNamesAndRepeatedLayers) {
  auto first = std::make_shared<DenseLayer>(2, 2);
  auto second = std::make_shared<DenseLayer>(3, 3);
  Sequential same_name;
  same_name.register_module("fc", first);
  same_name.register_module("fc", second);
  EXPECT_EQ(same_name.parameters(),
            (ParameterList{&first->weight, &first->bias, &second->weight, &second->bias}));
  // The later child wins for every key both have.
  EXPECT_EQ(same_name.named_parameters(),
            (NamedParameters{{"fc.bias", &second->bias}, {"fc.weight", &second->weight}}));

  // The same layer twice is listed once, at its first place, and named under both names.
  Sequential same_layer;
  // first is registered as "a" and again as "c". parameters() drops the repeat by tensor identity,
  // while named_parameters still gives all six keys.
  same_layer.register_module("a", first);
  same_layer.register_module("b", second);
  same_layer.register_module("c", first);
  EXPECT_EQ(same_layer.parameters(),
            (ParameterList{&first->weight, &first->bias, &second->weight, &second->bias}));
  EXPECT_EQ(keys_of(same_layer.named_parameters()),
            (std::vector<std::string>{"a.bias", "a.weight", "b.bias", "b.weight", "c.bias",
                                      "c.weight"}));

  // Likewise when two sub-modules hold it.
  auto encoder = std::make_shared<Sequential>();
  encoder->register_module("fc", second);
  auto decoder = std::make_shared<Sequential>();
  decoder->register_module("out", first);
  decoder->register_module("fc", second);
  Sequential tied;
  tied.register_module("encoder", encoder);
  tied.register_module("decoder", decoder);
  // Encoder's second comes first and decoder's first comes next; decoder's second is skipped as a
  // repeat. Six names remain: encoder.fc.*, decoder.out.* and decoder.fc.*.
  EXPECT_EQ(tied.parameters(),
            (ParameterList{&second->weight, &second->bias, &first->weight, &first->bias}));
  EXPECT_EQ(tied.named_parameters().size(), 6u);
}

// The names the files use: those of named_parameters, refused where two different tensors would
// come under one name and one of them would be lost.
TEST(Module, DistinctNamedParametersRefuseNamesThatTwoTensorsShare) {
  const auto dense = [] { return std::make_shared<DenseLayer>(2, 2); };
  // Wraps one child in a new Sequential under `name`, so a test can build a nested path such as
  // "a" then "b".
  const auto holding = [](const char* name, std::shared_ptr<Layer> child) {
    auto module = std::make_shared<Sequential>();
    module->register_module(name, std::move(child));
    return module;
  };
  const auto shared = dense();
  // "a.b" registered as a dotted child and "a" holding "b" give the same key from two different
  // tensors. The expected message names the bias key, which sorts before the weight key.
  const struct {
    const char* name;
    std::vector<std::pair<const char*, std::shared_ptr<Layer>>> children;
    const char* colliding;  // nullptr: accepted
  } cases[] = {
      {"two children under one name", {{"x", dense()}, {"x", dense()}}, "x.bias"},
      {"a dotted child beside a module", {{"a.b", dense()}, {"a", holding("b", dense())}},
       "a.b.bias"},
      {"one layer twice under one name", {{"x", shared}, {"x", shared}}, nullptr},
      {"one layer under two names", {{"x", shared}, {"y", shared}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sequential model;
    for (const auto& [name, child] : c.children) model.register_module(name, child);
    if (c.colliding == nullptr) {
      // The same tensor under one key, or under two keys, is no collision: the result equals
      // named_parameters.
      EXPECT_EQ(distinct_named_parameters(model), model.named_parameters());
      continue;
    }
    EXPECT_EQ(message_of<std::invalid_argument>([&] { distinct_named_parameters(model); }),
              std::string("Two tensors of the model share the name: ") + c.colliding);
  }

  // Below the top level as well: named_parameters of the child has already lost a tensor.
  auto inner = std::make_shared<Sequential>();
  // The same name is used twice inside the child, so the child's own keyed list has already
  // dropped one tensor. distinct_named_parameters on the outer module must still throw.
  inner->register_module("x", dense());
  inner->register_module("x", dense());
  Sequential outer;
  outer.register_module("inner", inner);
  EXPECT_THROW(distinct_named_parameters(outer), std::invalid_argument);
  // A plain layer has its own names.
  DenseLayer layer(2, 2);
  EXPECT_EQ(distinct_named_parameters(layer), layer.named_parameters());
}

TEST(Module, TrainAndEvalReachEveryDescendant) {
  auto inner = std::make_shared<Sequential>();
  auto leaf = std::make_shared<ReLULayer>();
  inner->register_module("leaf", leaf);
  Sequential outer;
  outer.register_module("inner", inner);

  // One eval() call on the root reaches the grandchild through the intermediate Sequential.
  outer.eval();
  EXPECT_FALSE(outer.training());
  EXPECT_FALSE(inner->training());
  EXPECT_FALSE(leaf->training());
  outer.train(true);
  EXPECT_TRUE(leaf->training());
}

TEST(Module, RegisterRefusesNullAndCycles) {
  auto root = std::make_shared<Sequential>();
  auto middle = std::make_shared<Sequential>();
  auto bottom = std::make_shared<Sequential>();
  root->register_module("middle", middle);
  middle->register_module("bottom", bottom);

  struct Case {
    const char* name;
    std::shared_ptr<Sequential> parent;
    std::shared_ptr<Layer> child;
  };
  // Each case must throw and, as checked at the end of the loop, leave the parent's child count as
  // it was. A rejected registration must therefore not half-insert the child.
  const Case cases[] = {
      {"null layer", root, nullptr},
      {"itself", root, root},
      {"its parent", middle, root},
      {"an ancestor two levels up", bottom, root},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = c.parent->children().size();
    EXPECT_THROW(c.parent->register_module("x", c.child), std::invalid_argument);
    EXPECT_EQ(c.parent->children().size(), before);
  }

  // Sharing a module between two parents is no cycle.
  auto other = std::make_shared<Sequential>();
  // bottom becomes reachable through middle, through other, and directly under root: this shape is
  // a shared graph, not a cycle, so all three registrations pass.
  EXPECT_NO_THROW(other->register_module("shared", bottom));
  EXPECT_NO_THROW(root->register_module("other", other));
  EXPECT_NO_THROW(root->register_module("bottom_again", bottom));
}

// Both starting modes are tried, so restoring the mode cannot pass by resetting to a fixed value.
TEST(ModulePredict, RunsInEvaluationModeOnAPrivateTapeAndRestoresEverything) {
  for (const bool start_training : {true, false}) {
    SCOPED_TRACE(start_training);
    CurrentRecordingTape outer;
    Sequential model;
    auto probe = std::make_shared<ModeProbe>();
    model.register_module("probe", probe);
    model.register_module("fc", std::make_shared<DenseLayer>(3, 2));
    model.train(start_training);

    // Four rows of three features go into DenseLayer(3, 2), so the expected result shape is {4,
    // 2}.
    Tensor x({4, 3});
    velquor::nn::test::fill_random(x.data, 1);
    Tensor result = model.predict(x);

    // During predict the probe saw evaluation mode and a non-recording tape, even though the outer
    // tape records.
    EXPECT_EQ(probe->seen_training, std::vector<bool>{false});
    EXPECT_EQ(probe->seen_recording, std::vector<bool>{false});
    EXPECT_EQ(model.training(), start_training);
    EXPECT_EQ(probe->training(), start_training);
    EXPECT_EQ(Tape::current(), &outer.tape());
    // The outer tape has no ops and no pooled tensors afterwards, so predict's work happened on a
    // tape of its own.
    EXPECT_TRUE(outer.tape().owned_ops().empty());
    EXPECT_EQ(outer.tape().pool_size(), 0u);

    EXPECT_EQ(result.shape, (velquor::nn::autograd::Shape{4, 2}));
    // The returned tensor is detached: no gradient is requested or allocated, and decay is false.
    EXPECT_FALSE(result.requires_grad);
    EXPECT_FALSE(result.decay);
    EXPECT_TRUE(result.grad.empty());
    // The same inputs through the layers directly give the same values.
    model.eval();
    EXPECT_EQ(values_of(result.data), values_of(model.forward(&x)->data));
  }
}

TEST(ModulePredict, AFailingForwardRestoresTheTapeAndTheMode) {
  for (const bool start_training : {true, false}) {
    SCOPED_TRACE(start_training);
    CurrentRecordingTape outer;
    // The body throws before returning, so predict must restore state while unwinding.
    ScriptedModule model([](Tensor*) -> Tensor* { throw std::runtime_error("forward failed"); });
    auto child = std::make_shared<ReLULayer>();
    model.register_module("child", child);
    model.train(start_training);
    const Tensor x({2, 2});
    EXPECT_THROW(model.predict(x), std::runtime_error);
    EXPECT_EQ(Tape::current(), &outer.tape());
    EXPECT_EQ(model.training(), start_training);
    // The child's mode is checked as well as the root's, so the restore must reach descendants.
    EXPECT_EQ(child->training(), start_training);
  }
}

TEST(ModulePredict, RefusesAForwardThatReturnsNoTensor) {
  CurrentRecordingTape outer;
  // A null result is refused with runtime_error. The current tape and the default training mode
  // must survive that refusal too.
  ScriptedModule model([](Tensor*) -> Tensor* { return nullptr; });
  const Tensor x({2, 2});
  EXPECT_THROW(model.predict(x), std::runtime_error);
  EXPECT_EQ(Tape::current(), &outer.tape());
  EXPECT_TRUE(model.training());
}

}  // namespace
