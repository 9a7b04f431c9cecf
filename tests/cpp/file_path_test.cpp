#include "core/files/file_path.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/checkpoint.h"
#include "core/files/atomic_file.h"
#include "core/files/regular_file.h"
#include "core/optimizer.h"
#include "core/optimizer_state_file.h"
#include "core/weights_file.h"
#include "layers/dense_layer.h"
#include "test_support.h"

namespace {

using velquor::nn::test::file_contents;
using velquor::nn::test::message_of;
using velquor::nn::test::TemporaryFolder;
namespace core = velquor::nn::core;

// The system calls read a path only up to its first NUL byte, so "w\0.vqn" would be "w": every
// call that takes a path refuses one that holds a NUL before it touches a file. A checkpoint
// names its base path.
TEST(FilePath, EveryFileCallRefusesAPathWithANulByte) {
  TemporaryFolder folder("file_path_nul");
  const std::string cut = folder.file("w");  // what the system calls would take the path for
  const std::string path = cut + std::string("\0.vqn", 5);
  velquor::nn::test::Sequential model;
  model.register_module("fc", std::make_shared<velquor::nn::layers::DenseLayer>(2, 2));
  const core::NamedParameters tensors = model.named_parameters();
  core::Adam adam(0.1f);
  const auto write = [](std::ostream& out) { out << "new"; };
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"write_file_atomically", [&] { core::files::write_file_atomically(path, write); }},
      {"write_files_atomically",
       [&] {
         core::files::write_files_atomically({{folder.file("other"), write}, {path, write}});
       }},
      {"read_regular_file", [&] { core::files::read_regular_file(path); }},
      {"save_weights_file", [&] { core::save_weights_file(path, tensors); }},
      {"load_weights_file", [&] { core::load_weights_file(path, tensors); }},
      {"Module::save_weights", [&] { model.save_weights(path); }},
      {"Module::load_weights", [&] { model.load_weights(path); }},
      {"save_optimizer_state", [&] { core::save_optimizer_state(adam, path); }},
      {"load_optimizer_state", [&] { core::load_optimizer_state(adam, path); }},
      {"save_checkpoint", [&] { core::save_checkpoint(model, adam, path); }},
      {"load_checkpoint", [&] { core::load_checkpoint(model, adam, path); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    core::files::write_file_atomically(cut, [](std::ostream& out) { out << "kept"; });
    EXPECT_EQ(message_of<std::invalid_argument>(call),
              "Path contains a NUL byte: " + cut + "\\0.vqn");
    EXPECT_EQ(file_contents(cut), "kept");
    EXPECT_EQ(folder.entry_count(), 1u);
  }
}

}  // namespace
