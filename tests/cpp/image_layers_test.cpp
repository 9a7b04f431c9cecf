// The convolution and pooling layers: their tensors and initial values, the geometry they refuse,
// what their forwards place, and their gradients against float64 references.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <vector>

#include "autograd/random.h"
#include "float64_references.h"
#include "layers/conv2d_layer.h"
#include "layers/pooling_layers.h"
#include "reference_check.h"
#include "test_support.h"

namespace {

using velquor::nn::autograd::Shape;
using velquor::nn::autograd::Tensor;
using velquor::nn::core::Layer;
using velquor::nn::core::NamedParameters;
using velquor::nn::core::ParameterList;
using velquor::nn::layers::AvgPool2dLayer;
using velquor::nn::layers::Conv2dLayer;
using velquor::nn::layers::MaxPool2dLayer;
using namespace velquor::nn::test;

// The layer draws its filters at seed 31, so the test resets that seed and rebuilds the same draws
// with reference_fan_in_init: 8 filters of 3 channels x 3 x 3 give rows of 27 values at fan-in 27,
// and 8 x 27 + 8 = 224 draws in all.
TEST(Conv2dLayer, HoldsItsFiltersAsRowsDrawnAtTheFanIn) {
  velquor::nn::autograd::set_seed(31);
  const Conv2dLayer layer(3, 8, 32, 32, 3, 1, 0);
  EXPECT_EQ(layer.weight.shape, (Shape{8, 27}));
  EXPECT_EQ(layer.bias.shape, (Shape{1, 8}));
  EXPECT_FALSE(layer.weight.decay || layer.bias.decay);
  EXPECT_TRUE(layer.weight.requires_grad && layer.bias.requires_grad);
  const std::vector<float> expected = reference_fan_in_init(31, 27, 8 * 27 + 8);
  // The first 216 draws are the weight, read row after row, and the last 8 are the bias, so the
  // weight is drawn before the bias.
  EXPECT_EQ(values_of(layer.weight.data),
            std::vector<float>(expected.begin(), expected.begin() + 216));
  EXPECT_EQ(values_of(layer.bias.data), std::vector<float>(expected.begin() + 216, expected.end()));
}

TEST(Conv2dLayer, ListsWeightThenBiasAndNamesBoth) {
  Conv2dLayer layer(1, 2, 4, 4, 3, 1, 1);
  EXPECT_EQ(layer.parameters(), (ParameterList{&layer.weight, &layer.bias}));
  EXPECT_EQ(layer.named_parameters(),
            (NamedParameters{{"bias", &layer.bias}, {"weight", &layer.weight}}));
}

// Output shapes follow the geometry; an input of more dimensions with the same layout counts its
// first one as the batch.
TEST(ImageLayers, GiveTheShapesTheirGeometryDerives) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Layer>()> make;
    Shape in, out;
  };
  // Worked shapes: 3 x 32 x 32 = 3072 inputs, and a 3x3 kernel gives 30 x 30 x 8 = 7200 outputs;
  // 2x2 stride 2 pooling turns 30 x 30 x 8 into 15 x 15 x 8 = 1800; on 5x5 it gives 2x2 = 4,
  // dropping the fifth row and column.
  const Case cases[] = {
      {"convolution 3 -> 8 channels, 3x3 on 32x32",
       [] { return std::make_unique<Conv2dLayer>(3, 8, 32, 32, 3, 1, 0); },
       {2, 3072},
       {2, 7200}},
      {"max pool 2x2 stride 2 on 8 planes of 30x30",
       [] { return std::make_unique<MaxPool2dLayer>(8, 30, 30, 2, 2, 0); },
       {3, 7200},
       {3, 1800}},
      {"average pool leaving the last row and column",
       [] { return std::make_unique<AvgPool2dLayer>(1, 5, 5, 2, 2, 0); },
       {4, 25},
       {4, 4}},
      {"max pool on [N, channels, in_h, in_w]",
       [] { return std::make_unique<MaxPool2dLayer>(8, 30, 30, 2, 2, 0); },
       {3, 8, 30, 30},
       {3, 1800}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forward places its operation on the current tape, so each case records on a tape of its own.
    CurrentRecordingTape recording;
    const std::unique_ptr<Layer> layer = c.make();
    Tensor x(c.in);
    EXPECT_EQ(layer->forward(&x)->shape, c.out);
  }
}

TEST(ImageLayers, RefuseGeometryThatCannotProduceAnOutput) {
  struct Geometry {
    const char* name;
    int channels, in_h, in_w, kernel_size, stride, pad;
  };
  // Each row leaves no output cell; in the last, a kernel of 7 exceeds the 4 + 2 x 1 = 6 padded
  // rows.
  const Geometry faults[] = {
      {"kernel 0", 1, 4, 4, 0, 1, 0},
      {"stride 0", 1, 4, 4, 2, 0, 0},
      {"negative pad", 1, 4, 4, 2, 1, -1},
      {"kernel larger than the padded input", 1, 4, 4, 7, 1, 1},
      {"no channels", 0, 4, 4, 2, 1, 0},
      {"no rows", 1, 0, 4, 1, 1, 0},
  };
  for (const Geometry& g : faults) {
    SCOPED_TRACE(g.name);
    EXPECT_THROW(MaxPool2dLayer(g.channels, g.in_h, g.in_w, g.kernel_size, g.stride, g.pad),
                 std::invalid_argument);
    EXPECT_THROW(AvgPool2dLayer(g.channels, g.in_h, g.in_w, g.kernel_size, g.stride, g.pad),
                 std::invalid_argument);
    // Two output channels keep the convolution valid apart from the shared geometry fault.
    EXPECT_THROW(Conv2dLayer(g.channels, 2, g.in_h, g.in_w, g.kernel_size, g.stride, g.pad),
                 std::invalid_argument);
  }
  EXPECT_THROW(Conv2dLayer(1, 0, 4, 4, 3, 1, 0), std::invalid_argument);  // no output channel
}

// The operations read sample n at n x channels x in_h x in_w: rows of any other width would be
// read across each other, so they are refused like short ones.
TEST(ImageLayers, RefuseInputsWhoseSamplesDoNotFitTheirGeometryBeforePlacingAnything) {
  CurrentRecordingTape recording;
  Conv2dLayer conv(2, 3, 4, 4, 3, 1, 1);
  MaxPool2dLayer max_pool(2, 4, 4, 2, 2, 0);
  AvgPool2dLayer avg_pool(2, 4, 4, 2, 2, 0);
  // Each sample needs 2 x 4 x 4 = 32 values. 31 and 33 miss that, [2, 64] packs two samples into a
  // row, and [3, 2, 4, 3] gives 24 per sample. [32] has no batch dimension and the empty shape has
  // none at all.
  Tensor short_rows({3, 31}), long_rows({3, 33}), two_samples_a_row({2, 64}),
      short_planes({3, 2, 4, 3}), one_dimensional({32}), no_shape(Shape{});
  for (Layer* layer : std::initializer_list<Layer*>{&conv, &max_pool, &avg_pool}) {
    for (Tensor* input : {static_cast<Tensor*>(nullptr), &short_rows, &long_rows,
                          &two_samples_a_row, &short_planes, &one_dimensional, &no_shape}) {
      EXPECT_THROW(layer->forward(input), std::invalid_argument);
    }
  }
  // A refused forward must leave the tape empty: no operation owned and nothing in its pool.
  EXPECT_TRUE(recording.tape().owned_ops().empty());
  EXPECT_EQ(recording.tape().pool_size(), 0u);
}

TEST(ImageLayers, SayWhatShapeTheyExpect) {
  CurrentRecordingTape recording;
  Conv2dLayer conv(1, 2, 4, 4, 3, 1, 1);
  Tensor x({2, 48});
  try {
    conv.forward(&x);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    // The message derives 16 from the geometry and shows the shape it got; 48 is three times that.
    EXPECT_STREQ(e.what(),
                 "Conv2dLayer expects N samples of channels x in_h x in_w = 1 x 4 x 4 = 16 values "
                 "(an input of shape [N, 16]), got shape [2, 48]");
  }
}

// The operation a layer placed, checked with its forward and backward against a float64 reference.
void expect_layer_matches_reference(Layer& layer, Tensor& x, const std::vector<Tensor*>& inputs,
                                    const Reference& reference) {
  CurrentRecordingTape recording;
  Tensor* out = layer.forward(&x);
  // Each layer forward places exactly one operation, which is then checked forward and backward to
  // within 1e-4.
  ASSERT_EQ(recording.tape().recorded_ops().size(), 1u);
  expect_matches_reference(*recording.tape().recorded_ops()[0], inputs, *out, reference, 1e-4);
}

TEST(Conv2dLayer, MatchesAFloat64Reference) {
  struct Case {
    const char* name;
    int in_channels, out_channels, in_h, in_w, kernel_size, stride, pad, batch;
  };
  const Case cases[] = {
      {"two channels in, three out, 3x3, pad 1", 2, 3, 5, 4, 3, 1, 1, 2},
      {"stride 2 overhanging the far edge", 1, 2, 6, 7, 3, 2, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The inputs list orders x, weight, bias as the reference lambda reads them through in[0],
    // in[1] and in[2].
    Conv2dLayer layer(c.in_channels, c.out_channels, c.in_h, c.in_w, c.kernel_size, c.stride,
                      c.pad);
    Tensor x({c.batch, c.in_channels * c.in_h * c.in_w}, true);
    fill_random(x.data, 5);
    expect_layer_matches_reference(
        layer, x, {&x, &layer.weight, &layer.bias}, [&](const std::vector<Values>& in) {
          return conv_reference(in[0], in[1], in[2], layer.window(), c.out_channels, c.batch);
        });
  }
}

TEST(PoolingLayers, MatchFloat64References) {
  const int batch = 2;
  MaxPool2dLayer max_pool(2, 5, 4, 3, 2, 1);
  AvgPool2dLayer avg_pool(2, 5, 4, 3, 2, 1);
  struct Case {
    const char* name;
    Layer* layer;
    Pool pool;
  };
  for (const Case& c :
       {Case{"max", &max_pool, Pool::kMaximum}, Case{"average", &avg_pool, Pool::kAverage}}) {
    SCOPED_TRACE(c.name);
    // 40 = 2 channels x 5 rows x 4 columns per sample.
    Tensor x({batch, 40}, true);
    fill_random(x.data, 6);
    expect_layer_matches_reference(*c.layer, x, {&x}, [&](const std::vector<Values>& in) {
      // Both layers share one geometry, so max_pool's window serves the average reference too.
      return pool_reference(in[0], max_pool.window(), batch, c.pool);
    });
  }
}

TEST(ImageLayers, TrackGradientsWhenAParameterOrTheInputRequiresThem) {
  CurrentRecordingTape recording;
  Conv2dLayer conv(1, 1, 3, 3, 1, 1, 0);
  MaxPool2dLayer pool(1, 3, 3, 1, 1, 0);
  Tensor constant({1, 9});
  // The input needs no gradient, but the convolution's weight and bias do, so its output tracks
  // one. The pool has no parameters, so a constant input gives a constant output.
  EXPECT_TRUE(conv.forward(&constant)->requires_grad);
  EXPECT_FALSE(pool.forward(&constant)->requires_grad);
  // Both forwards are recorded, even the one whose output needs no gradient.
  EXPECT_EQ(recording.tape().recorded_ops().size(), 2u);
}

}  // namespace
