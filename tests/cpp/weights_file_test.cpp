/*
 * Tests the weights file: a count of entries, then for each named parameter in name order its name
 * length and bytes, dimension count, 32-bit dimensions and float data, laid out as u32 and f32
 * build them below. Model builds dense layers from a seed, so a saved and a loaded model start
 * with different values; the fixture gives each test its own temporary folder. The tests cover the
 * exact layout, bit-for-bit round trips, entries only one side has, shape mismatches under the
 * strict and lenient readers, damaged and non-regular files, and colliding names, each checking
 * that a refused load leaves every tensor unchanged.
 */
#include "core/weights_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/random.h"
#include "layers/activation_layers.h"
#include "layers/dense_layer.h"
#include "test_support.h"

namespace {

using velquor::nn::autograd::Tensor;
using velquor::nn::core::NamedParameters;
using velquor::nn::core::read_weights;
using velquor::nn::core::ShapeMismatch;
using velquor::nn::layers::DenseLayer;
using velquor::nn::layers::ReLULayer;
using velquor::nn::test::message_of;
using velquor::nn::test::Sequential;
using velquor::nn::test::values_of;

// A model of dense layers registered under the given names with the given sizes.
struct Model {
  Sequential module;
  std::vector<std::shared_ptr<DenseLayer>> layers;
  // Seeding before the layers are made fixes their initial values, so two Models of one spec
  // differ only when their seeds do.
  Model(std::initializer_list<std::pair<const char*, std::pair<int, int>>> spec, unsigned seed) {
    velquor::nn::autograd::set_seed(seed);
    for (const auto& [name, dims] : spec) {
      layers.push_back(std::make_shared<DenseLayer>(dims.first, dims.second));
      module.register_module(name, layers.back());
    }
  }
  // Every parameter's values in the order named_parameters gives them, so two Models of the same
  // spec compare element by element.
  std::vector<std::vector<float>> values() {
    std::vector<std::vector<float>> all;
    for (const auto& [name, tensor] : module.named_parameters())
      all.push_back(values_of(tensor->data));
    return all;
  }
};

class WeightsFile : public ::testing::Test {
 protected:
  std::string path(const char* name) const { return folder_.file(name); }
  // Writes raw bytes, so a test can hand the reader files no writer would produce.
  static void write_all(const std::string& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  }

 private:
  // The current test's name keeps the folders of different tests apart.
  velquor::nn::test::TemporaryFolder folder_{
      std::string("velquor_weights_") +
      ::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

// Little-endian fields for hand-made files.
std::string u32(std::uint32_t v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}
std::string f32(float v) {
  std::string s(4, '\0');
  std::memcpy(s.data(), &v, 4);
  return s;
}
// An entry's header: name length, name, dimension count, then each dimension, all as u32; the data
// follows it. For "fc.bias" with {1} that is 4 + 7 + 4 + 4 = 19 bytes.
std::string entry_header(const std::string& name, std::initializer_list<std::int32_t> dims) {
  std::string s = u32(static_cast<std::uint32_t>(name.size())) + name +
                  u32(static_cast<std::uint32_t>(dims.size()));
  for (const std::int32_t d : dims) s += u32(static_cast<std::uint32_t>(d));
  return s;
}

TEST_F(WeightsFile, WritesTheDocumentedLayout) {
  Model model({{"fc", {2, 1}}}, 3);
  const std::string file = path("fc.bin");
  model.module.save_weights(file);
  const DenseLayer& fc = *model.layers[0];
  const std::string expected = u32(2) + entry_header("fc.bias", {1}) + f32(fc.bias.data.data()[0]) +
                               entry_header("fc.weight", {2, 1}) + f32(fc.weight.data.data()[0]) +
                               f32(fc.weight.data.data()[1]);
  // 4 for the count, 19 for the bias header and 4 for its value, 25 for the weight header (4 + 9 +
  // 4 + 8) and 8 for its two values: 60.
  EXPECT_EQ(expected.size(), 60u);
  EXPECT_EQ(velquor::nn::test::file_contents(file), expected);
}

TEST_F(WeightsFile, RoundTripsEveryValueBitForBit) {
  Model saved({{"a", {3, 4}}, {"b", {4, 2}}}, 1);
  // A layer without parameters adds no entries, so the loaded model needs no such layer.
  saved.module.register_module("act", std::make_shared<ReLULayer>());
  const std::string file = path("model.bin");
  saved.module.save_weights(file);
  Model loaded({{"a", {3, 4}}, {"b", {4, 2}}}, 2);
  // The seeds make the starting values differ, so equality after loading shows every value came
  // from the file.
  ASSERT_NE(loaded.values(), saved.values());
  loaded.module.load_weights(file);
  EXPECT_EQ(loaded.values(), saved.values());
}

TEST_F(WeightsFile, TensorsWithoutElementsRoundTrip) {
  // A layer of no outputs has tensors of zero elements, whose entries carry dimensions but no
  // data, next to a normal layer.
  Model saved({{"empty", {2, 0}}, {"fc", {2, 2}}}, 1);
  const std::string file = path("model.bin");
  saved.module.save_weights(file);
  Model loaded({{"empty", {2, 0}}, {"fc", {2, 2}}}, 2);
  loaded.module.load_weights(file);
  EXPECT_EQ(loaded.values(), saved.values());
}

TEST_F(WeightsFile, SkipsNamesTheModelLacksAndKeepsTensorsTheFileLacks) {
  Model bigger({{"a", {2, 2}}, {"extra", {5, 5}}, {"z", {2, 1}}}, 1);
  const std::string file = path("bigger.bin");
  bigger.module.save_weights(file);

  // The file has "extra", which this model lacks, and lacks "new", which must keep its initial
  // values.
  Model smaller({{"a", {2, 2}}, {"z", {2, 1}}, {"new", {3, 3}}}, 2);
  const std::vector<float> new_weight = values_of(smaller.layers[2]->weight.data);
  smaller.module.load_weights(file);
  EXPECT_EQ(values_of(smaller.layers[0]->weight.data), values_of(bigger.layers[0]->weight.data));
  // The smaller model's layers[1] is "z", which is layers[2] of the bigger one.
  EXPECT_EQ(values_of(smaller.layers[1]->bias.data), values_of(bigger.layers[2]->bias.data));
  EXPECT_EQ(values_of(smaller.layers[2]->weight.data), new_weight);
}

TEST_F(WeightsFile, AShapeMismatchIsRefusedWholeByTheStrictReaderAndSkippedByTheLenientOne) {
  struct Case {
    std::pair<int, int> saved, loaded;
    const char* first_mismatch;  // entries come in name order: fc.bias, then fc.weight
  };
  const Case cases[] = {
      {{3, 1}, {4, 1}, "fc.weight"},  // the bias before it matches and still stays unchanged
      {{2, 3}, {3, 2}, "fc.bias"},    // the weights' counts agree, their dimensions do not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_mismatch);
    Model saved({{"fc", c.saved}}, 1);
    const std::string file = path("fc.bin");
    saved.module.save_weights(file);

    Model strict({{"fc", c.loaded}}, 2);
    const auto before = strict.values();
    // The strict reader throws at the first entry, in name order, whose shape differs.
    try {
      strict.module.load_weights(file);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(
          std::string(e.what()),
          std::string("Tensor shape mismatch in saved weights for layer: ") + c.first_mismatch);
    }
    // Nothing is loaded from a refused file, not even an entry that matches.
    EXPECT_EQ(strict.values(), before);

    // The lenient reader loads what matches and passes over the rest.
    Model lenient({{"fc", c.loaded}}, 2);
    const DenseLayer& fc = *lenient.layers[0];
    const std::vector<float> bias = values_of(fc.bias.data), weight = values_of(fc.weight.data);
    std::ifstream in(file, std::ios::binary);
    read_weights(in, lenient.module.named_parameters(), ShapeMismatch::kSkip, file);
    // The bias has the output count as its only dimension, so it matches exactly when the outputs
    // agree: 1 and 1 in the first case, 3 and 2 in the second.
    const bool bias_matches = c.saved.second == c.loaded.second;
    EXPECT_EQ(values_of(fc.bias.data), bias_matches ? values_of(saved.layers[0]->bias.data) : bias);
    // The weight differs in both cases, so the lenient reader leaves it as it was.
    EXPECT_EQ(values_of(fc.weight.data), weight);
  }
}

TEST_F(WeightsFile, AModuleWithoutParametersWritesOnlyTheCount) {
  Sequential empty;
  empty.register_module("act", std::make_shared<ReLULayer>());
  const std::string file = path("empty.bin");
  empty.save_weights(file);
  // Only the count, zero, is written: four bytes.
  EXPECT_EQ(velquor::nn::test::file_contents(file), u32(0));
  // A zero count with nothing after it reads without error.
  EXPECT_NO_THROW(empty.load_weights(file));
}

TEST_F(WeightsFile, FilesThatDoNotOpenAreReportedWithTheirPath) {
  Model model({{"fc", {2, 1}}}, 1);
  // The folder missing_dir does not exist, so the file cannot be created in it.
  const std::string unwritable = path("missing_dir/w.bin");
  const std::string missing = path("missing.bin");
  try {
    model.module.save_weights(unwritable);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file for writing: " + unwritable);
  }
  try {
    model.module.load_weights(missing);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot open file for reading: " + missing);
  }
}

// Damaged files: each is refused with an error naming the file, before any tensor changes, and
// without allocating what the sizes in it claim. A valid matching entry comes first in each.
TEST_F(WeightsFile, DamagedFilesAreRefusedAndChangeNothing) {
  // A complete matching entry for the bias comes first in every case, so a reader that wrote
  // tensors as it went would change the bias before failing.
  const std::string good = entry_header("fc.bias", {1}) + f32(42.0f);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The huge cases claim sizes no file of these bytes could hold; 65536^5 is 2^80, beyond 64 bits,
  // and 65536 x 65536 x 2 is 2^33, which is 0 in 32 bits yet is followed by two floats.
  const Case cases[] = {
      {"empty file", ""},
      {"count cut short", u32(1).substr(0, 2)},
      {"count larger than the entries", u32(2) + good},
      {"huge count", u32(0xffffffffu) + good},
      {"name cut short", u32(2) + good + u32(10) + "fc.w"},
      {"huge name length", u32(2) + good + u32(0xffffffffu) + "fc.weight"},
      {"dimension count cut short", u32(2) + good + u32(9) + "fc.weight" + u32(2).substr(0, 3)},
      {"huge dimension count", u32(2) + good + u32(9) + "fc.weight" + u32(0x40000000u) + u32(2)},
      {"dimensions cut short", u32(2) + good + u32(9) + "fc.weight" + u32(2) + u32(2)},
      {"negative dimension", u32(2) + good + entry_header("fc.weight", {-2, 1}) + f32(1) + f32(2)},
      {"dimension product beyond 64 bits",
       u32(2) + good + entry_header("fc.weight", {65536, 65536, 65536, 65536, 65536}) + f32(1)},
      {"product wrapping to a small 32-bit count",
       u32(2) + good + entry_header("fc.weight", {65536, 65536, 2}) + f32(1) + f32(2)},
      {"data cut short", u32(2) + good + entry_header("fc.weight", {2, 1}) + f32(1)},
      {"a binary name and data past the end",
       u32(2) + good + entry_header(std::string("\xff\x01name\0", 7), {1000}) + f32(1)},
      {"data of an unknown entry past the end",
       u32(2) + good + entry_header("other", {1000}) + f32(1)},
      {"count lower than the entries",
       u32(1) + good + entry_header("fc.weight", {2, 1}) + f32(1) + f32(2)},
      {"a byte after the last entry", u32(1) + good + "x"},
  };
  Model model({{"fc", {2, 1}}}, 1);
  const auto before = model.values();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("damaged.bin");
    write_all(file, c.bytes);
    try {
      model.module.load_weights(file);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      // Each message names the file it refused.
      EXPECT_NE(message.find(file), std::string::npos) << message;
      // Every byte of the message is printable ASCII, so the binary name in one case cannot reach
      // it raw.
      for (const char ch : message) EXPECT_TRUE(ch >= 0x20 && ch <= 0x7e) << message;
    }
    // One model serves every case, so a case that changed a tensor would fail here and in every
    // case after it.
    EXPECT_EQ(model.values(), before);
  }
}

// What is not a regular file is refused by name, before anything is read or allocated for it.
TEST_F(WeightsFile, PathsThatAreNotRegularFilesAreRefused) {
  Model model({{"fc", {2, 1}}}, 1);
  const auto before = model.values();
  const std::string folder = path("folder"), fifo = path("fifo"), link = path("link");
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // an open for reading would wait for a writer
  std::filesystem::create_symlink(folder, link);
  // /dev/zero reads endless zeros, and the link leads to the folder; each is refused by its own
  // path.
  for (const std::string& file : {folder, fifo, link, std::string("/dev/zero")}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(message_of([&] { model.module.load_weights(file); }), "Not a regular file: " + file);
    EXPECT_EQ(model.values(), before);
  }
  // A link to nothing is a file that is not there.
  const std::string dangling = path("dangling");
  std::filesystem::create_symlink(path("nothing"), dangling);
  EXPECT_EQ(message_of([&] { model.module.load_weights(dangling); }),
            "Cannot open file for reading: " + dangling);
}

// Two layers under one name would share their entries, so one of them could never be restored:
// saving and loading refuse such a model before the file is touched.
TEST_F(WeightsFile, ModelsWithCollidingNamesAreRefused) {
  // Both layers register as "x", so both give x.bias and x.weight.
  Model model({{"x", {2, 2}}, {"x", {2, 2}}}, 1);
  const std::string fresh = path("fresh.bin"), existing = path("existing.bin");
  Model({{"x", {2, 2}}}, 2).module.save_weights(existing);
  const std::string saved = velquor::nn::test::file_contents(existing);
  for (const std::string& file : {fresh, existing}) {
    // The first name reported is x.bias, which comes before x.weight in name order.
    EXPECT_EQ(message_of<std::invalid_argument>([&] { model.module.save_weights(file); }),
              "Two tensors of the model share the name: x.bias");
  }
  // The check comes before the file is opened: the fresh path is never created and the existing
  // file keeps its bytes.
  EXPECT_FALSE(std::filesystem::exists(fresh));
  EXPECT_EQ(velquor::nn::test::file_contents(existing), saved);
  // Loading would fill one of the two layers only.
  const auto weights = [&] {
    return std::vector<std::vector<float>>{values_of(model.layers[0]->weight.data),
                                           values_of(model.layers[1]->weight.data)};
  };
  const auto before = weights();
  EXPECT_THROW(model.module.load_weights(existing), std::invalid_argument);
  EXPECT_EQ(weights(), before);
}

// An entry without dimensions holds no elements, as the writer would write one.
TEST_F(WeightsFile, AnEntryWithoutDimensionsHoldsNoData) {
  Model model({{"fc", {2, 1}}}, 1);
  const std::string file = path("scalar.bin");
  // The dimensionless "odd" entry has no data, so the next bytes are read as fc.bias's header;
  // "odd" is unknown to the model and skipped.
  write_all(file, u32(2) + entry_header("odd", {}) + entry_header("fc.bias", {1}) + f32(7.0f));
  model.module.load_weights(file);
  EXPECT_EQ(values_of(model.layers[0]->bias.data), std::vector<float>{7.0f});
}

TEST_F(WeightsFile, ReadersStartAtTheStreamsPosition) {
  Model saved({{"fc", {2, 1}}}, 1);
  std::stringstream stream;
  stream << "prefix";
  velquor::nn::core::write_weights(stream, saved.module.named_parameters());
  Model loaded({{"fc", {2, 1}}}, 2);
  // Six bytes of "prefix" come before the weights, so seeking to 6 puts the reader at the count,
  // and the writer wrote after the prefix rather than at the stream's start.
  stream.seekg(6);
  read_weights(stream, loaded.module.named_parameters(), ShapeMismatch::kRefuse, "in memory");
  EXPECT_EQ(loaded.values(), saved.values());
}

}  // namespace
