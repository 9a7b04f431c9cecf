#include "core/checkpoint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "autograd/random.h"
#include "core/jit_graph.h"
#include "core/loss.h"
#include "core/optimizer.h"
#include "test_support.h"
#include "training_fixtures.h"

namespace {

using velquor::nn::autograd::set_seed;
using velquor::nn::autograd::Shape;
using velquor::nn::autograd::Tensor;
using velquor::nn::core::Adam;
using velquor::nn::core::DataLoader;
using velquor::nn::core::JITGraph;
using velquor::nn::core::NamedParameters;
using velquor::nn::core::Optimizer;
using velquor::nn::core::SGD;
using velquor::nn::core::SoftmaxCrossEntropyLoss;
using velquor::nn::test::file_contents;
using velquor::nn::test::message_of;
using velquor::nn::test::one_hot_rows;
using velquor::nn::test::random_features;
using velquor::nn::test::Sequential;
using velquor::nn::test::TemporaryFolder;
using velquor::nn::test::values_of;

std::vector<std::vector<float>> named_values(const NamedParameters& named) {
  std::vector<std::vector<float>> values;
  for (const auto& entry : named) values.push_back(values_of(entry.second->data));
  return values;
}

std::string state_of(const Optimizer& optimizer) {
  std::ostringstream out;
  optimizer.save_state(out);
  return out.str();
}

// A trained convolutional network with batch normalization (running statistics that differ
// from their initial values) and an Adam optimizer that has taken steps.
struct Trained {
  explicit Trained(unsigned seed) {
    set_seed(seed);
    model = velquor::nn::test::small_conv_net();
    optimizer = std::make_shared<Adam>(0.01f);
    graph = std::make_shared<JITGraph>(model, optimizer,
                                       std::make_shared<SoftmaxCrossEntropyLoss>(), nullptr);
    DataLoader loader(random_features(Shape{10, 16}, seed), one_hot_rows(10, 3), 4, false, false);
    graph->trace_batch(loader);
    loader.reset();
    graph->fast_loop(loader);
  }
  std::shared_ptr<Sequential> model;
  std::shared_ptr<Adam> optimizer;
  std::shared_ptr<JITGraph> graph;
};

TEST(Checkpoint, RestoresTheModelAndTheOptimizerStateInAFreshGraph) {
  TemporaryFolder folder("checkpoint_round_trip");
  const std::string base = folder.file("run");
  Trained saved(1);
  saved.graph->save_checkpoint(base);
  EXPECT_EQ(folder.entry_count(), 2u);  // the pair, and no temporary file
  EXPECT_TRUE(std::filesystem::exists(base + ".weights.vqn"));
  EXPECT_EQ(file_contents(base + ".opt.vqn"), state_of(*saved.optimizer));

  Trained loaded(2);
  ASSERT_NE(named_values(loaded.model->named_parameters()),
            named_values(saved.model->named_parameters()));
  loaded.graph->load_checkpoint(base);
  EXPECT_EQ(named_values(loaded.model->named_parameters()),
            named_values(saved.model->named_parameters()));  // running statistics included
  EXPECT_EQ(state_of(*loaded.optimizer), state_of(*saved.optimizer));

  // A trace binds the parameters again; Adam keeps a state that matches them.
  DataLoader loader(random_features(Shape{4, 16}, 8), one_hot_rows(4, 3), 4, false, false);
  loaded.graph->trace_batch(loader);
  EXPECT_EQ(state_of(*loaded.optimizer), state_of(*saved.optimizer));
}

TEST(Checkpoint, SkipsMissingFilesAndEntriesTheModelDoesNotHave) {
  TemporaryFolder folder("checkpoint_partial");
  Trained trained(3);
  const auto weights = named_values(trained.model->named_parameters());
  const std::string state = state_of(*trained.optimizer);

  trained.graph->load_checkpoint(folder.file("nothing"));
  EXPECT_EQ(named_values(trained.model->named_parameters()), weights);
  EXPECT_EQ(state_of(*trained.optimizer), state);

  // Only the weights file, written by a model that lacks a layer: that layer keeps its values,
  // the optimizer keeps its state.
  set_seed(9);
  auto smaller = std::make_shared<Sequential>();
  smaller->register_module("fc", std::make_shared<velquor::nn::layers::DenseLayer>(8, 3));
  SGD sgd(0.1f);
  const std::string base = folder.file("smaller");
  velquor::nn::core::save_checkpoint(*smaller, sgd, base);
  EXPECT_EQ(file_contents(base + ".opt.vqn"), "");
  std::filesystem::remove(base + ".opt.vqn");
  trained.graph->load_checkpoint(base);
  const NamedParameters after = trained.model->named_parameters();
  EXPECT_EQ(values_of(after.at("fc.weight")->data),
            values_of(smaller->named_parameters().at("fc.weight")->data));
  EXPECT_EQ(values_of(after.at("conv.weight")->data), weights[1]);  // keys in byte-wise order
  EXPECT_EQ(values_of(after.at("norm.running_mean")->data), weights[5]);
  EXPECT_EQ(state_of(*trained.optimizer), state);
}

// A file that exists but is damaged is reported, and neither the model nor the optimizer
// changes, whichever of the two files is the damaged one.
TEST(Checkpoint, ADamagedFileChangesNothing) {
  TemporaryFolder folder("checkpoint_damaged");
  Trained source(4);
  const std::string base = folder.file("run");
  source.graph->save_checkpoint(base);
  const std::string weights_file = file_contents(base + ".weights.vqn");
  const std::string state_file = file_contents(base + ".opt.vqn");

  const struct {
    const char* name;
    std::string weights;
    std::string state;
  } cases[] = {
      {"truncated weights", weights_file.substr(0, weights_file.size() - 3), state_file},
      {"empty weights", "", state_file},
      {"truncated state", weights_file, state_file.substr(0, state_file.size() / 2)},
      {"empty state for Adam", weights_file, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(base + ".weights.vqn", std::ios::binary | std::ios::trunc) << c.weights;
    std::ofstream(base + ".opt.vqn", std::ios::binary | std::ios::trunc) << c.state;
    Trained target(5);
    const auto weights = named_values(target.model->named_parameters());
    const std::string state = state_of(*target.optimizer);
    EXPECT_THROW(target.graph->load_checkpoint(base), std::runtime_error);
    EXPECT_EQ(named_values(target.model->named_parameters()), weights);
    EXPECT_EQ(state_of(*target.optimizer), state);
  }
}

// Refuses to write its state, as a stream that fails would make a real optimizer do.
struct UnwritableOptimizer final : Optimizer {
  UnwritableOptimizer() : Optimizer(0.1f) {}
  void set_parameters(const std::vector<Tensor*>&) override {}
  void step() override {}
  void save_state(std::ostream&) const override {
    throw std::runtime_error("Cannot write optimizer state");
  }
  void load_state(std::istream&) override {}
};

// A path of the pair that is there but is not a regular file is refused, not skipped, and
// changes nothing; so is a model with colliding names, on saving as on loading.
TEST(Checkpoint, PathsThatAreNotRegularFilesAndCollidingNamesAreRefused) {
  TemporaryFolder folder("checkpoint_refused");
  Trained source(10);
  const std::string base = folder.file("run");
  source.graph->save_checkpoint(base);
  for (const char* suffix : {".weights.vqn", ".opt.vqn"}) {
    SCOPED_TRACE(suffix);
    const std::string moved = folder.file("moved");
    std::filesystem::rename(base + suffix, moved);
    std::filesystem::create_directories(base + suffix);
    Trained target(11);
    const auto weights = named_values(target.model->named_parameters());
    const std::string state = state_of(*target.optimizer);
    EXPECT_EQ(message_of([&] { target.graph->load_checkpoint(base); }),
              "Not a regular file: " + base + suffix);
    EXPECT_EQ(named_values(target.model->named_parameters()), weights);
    EXPECT_EQ(state_of(*target.optimizer), state);
    std::filesystem::remove(base + suffix);
    std::filesystem::rename(moved, base + suffix);
  }
  // Only a file that is not there is skipped; one that is there but does not open (a loop of
  // links here) is reported.
  const std::string looping = folder.file("loop");
  std::filesystem::create_symlink("loop.weights.vqn", looping + ".weights.vqn");
  EXPECT_EQ(message_of([&] { source.graph->load_checkpoint(looping); }),
            "Cannot open file for reading: " + looping + ".weights.vqn");
  std::filesystem::remove(looping + ".weights.vqn");

  Sequential colliding;
  colliding.register_module("fc", std::make_shared<velquor::nn::layers::DenseLayer>(2, 2));
  colliding.register_module("fc", std::make_shared<velquor::nn::layers::DenseLayer>(2, 2));
  Adam adam(0.1f);
  const std::string weights = file_contents(base + ".weights.vqn");
  EXPECT_THROW(velquor::nn::core::save_checkpoint(colliding, adam, base), std::invalid_argument);
  EXPECT_THROW(velquor::nn::core::save_checkpoint(colliding, adam, folder.file("new")),
               std::invalid_argument);
  EXPECT_EQ(file_contents(base + ".weights.vqn"), weights);
  EXPECT_THROW(velquor::nn::core::load_checkpoint(colliding, adam, base), std::invalid_argument);
  EXPECT_EQ(state_of(adam), state_of(Adam(0.1f)));
  EXPECT_EQ(folder.entry_count(), 2u);
}

// A checkpoint that cannot be written is reported, and leaves the previous pair whole and no
// temporary file behind: neither file is renamed into place before both are complete.
TEST(Checkpoint, AFailedSaveIsReportedAndKeepsThePreviousPair) {
  TemporaryFolder folder("checkpoint_failed_save");
  Trained trained(6);
  EXPECT_THROW(trained.graph->save_checkpoint(folder.file("missing/run")), std::runtime_error);
  EXPECT_EQ(folder.entry_count(), 0u);

  const std::string base = folder.file("run");
  trained.graph->save_checkpoint(base);
  const std::string weights = file_contents(base + ".weights.vqn");
  const std::string state = file_contents(base + ".opt.vqn");
  Trained other(7);
  UnwritableOptimizer unwritable;
  EXPECT_THROW(velquor::nn::core::save_checkpoint(*other.model, unwritable, base),
               std::runtime_error);
  EXPECT_EQ(file_contents(base + ".weights.vqn"), weights);
  EXPECT_EQ(file_contents(base + ".opt.vqn"), state);
  EXPECT_EQ(folder.entry_count(), 2u);
}

// Writes a state, and meanwhile puts a non-empty folder where its file is to go, so that the
// state's rename into place fails after the weights file has been renamed.
struct OptimizerBlockingItsFile final : Optimizer {
  explicit OptimizerBlockingItsFile(std::string path) : Optimizer(0.1f), path(std::move(path)) {}
  void set_parameters(const std::vector<Tensor*>&) override {}
  void step() override {}
  void save_state(std::ostream& out) const override {
    out << "state";
    std::filesystem::remove(path);
    std::filesystem::create_directories(path + "/inside");
  }
  void load_state(std::istream&) override {}
  std::string path;
};

TEST(Checkpoint, AFailedRenameOfTheStateFileKeepsThePreviousWeightsFile) {
  TemporaryFolder folder("checkpoint_failed_rename");
  const std::string base = folder.file("run");
  Trained first(12);
  first.graph->save_checkpoint(base);
  const std::string weights = file_contents(base + ".weights.vqn");

  Trained second(13);
  OptimizerBlockingItsFile blocking(base + ".opt.vqn");
  EXPECT_EQ(message_of([&] { velquor::nn::core::save_checkpoint(*second.model, blocking, base); }),
            "Cannot write file: " + base + ".opt.vqn");
  EXPECT_EQ(file_contents(base + ".weights.vqn"), weights);
  EXPECT_EQ(folder.entry_count(), 2u);  // the weights file and the folder, nothing aside
}

}  // namespace
