// Inference of a loaded bundle against values worked out by hand and against
// a plain float32 forward pass written here from the weights file alone.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "model_fixtures.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/matrix_values.h"
#include "vantrel/control/model/model_bundle.h"

namespace vantrel::testing {
namespace {

using control::model::ModalNetworkOutputs;
using control::model::ModelBundle;
using control::model::ModelWorkspace;
using control::model::RowMajorMatrixXf;
using native::ErrorCode;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

ModelBundle LoadBundle(const ShaperBundleFiles& files) {
  TemporaryDirectory dir;
  WriteShaperBundle(dir.path(), files);
  return ModelBundle::Load(dir.path());
}

// The shared rows helper in the network's single precision; every value
// written here is a float, so nothing rounds.
RowMajorMatrixXf FloatRows(std::initializer_list<std::initializer_list<double>> rows) {
  return Rows(rows).cast<float>();
}

// --- the reference: plain loops over the numbers of the weights document ---

struct PlainLinear {
  // Indexed as weight[output][input], one row per output, with bias holding one entry per output.
  std::vector<std::vector<float>> weight;
  std::vector<float> bias;
};

// Both heads read the output of the last body layer. The body may be empty, in which case they
// read the features directly.
struct PlainNet {
  std::vector<PlainLinear> body;
  PlainLinear order;
  PlainLinear mode;
};

// Reading as float rounds the document's numbers to single precision, so the reference starts from
// float32 weights and its remaining difference from the bundle is the rounding of sums.
PlainLinear ReadPlain(const Json& object) {
  PlainLinear linear;
  for (const Json& row : object["weight"]) {
    linear.weight.push_back(row.get<std::vector<float>>());
  }
  linear.bias = object["bias"].get<std::vector<float>>();
  return linear;
}

std::vector<PlainNet> ReadPlainNets(const Json& weights) {
  std::vector<PlainNet> nets;
  for (const Json& axis : weights["axes"]) {
    PlainNet net;
    for (const Json& layer : axis["layers"]) {
      net.body.push_back(ReadPlain(layer));
    }
    net.order = ReadPlain(axis["order_head"]);
    net.mode = ReadPlain(axis["mode_head"]);
    nets.push_back(std::move(net));
  }
  return nets;
}

// One value of a forward pass with the size of what was summed into it:
// the magnitude |W| m + |b| of the same pass on absolute values, against
// which float rounding of any summation order is bounded.
struct Value {
  float value;
  float magnitude;
};

// Value and magnitude run through the same sums side by side. For weights (2, -1), bias 1 and
// inputs 3 and 4, the value is 1 + 6 - 4 = 3 and the magnitude 1 + 6 + 4 = 11. Cancellation
// shrinks the value but not the magnitude, which is why the tolerance is taken from the latter.
std::vector<Value> Apply(const PlainLinear& linear, const std::vector<Value>& x) {
  std::vector<Value> y;
  for (std::size_t o = 0; o < linear.bias.size(); ++o) {
    Value sum{linear.bias[o], std::fabs(linear.bias[o])};
    for (std::size_t i = 0; i < x.size(); ++i) {
      sum.value += linear.weight[o][i] * x[i].value;
      sum.magnitude += std::fabs(linear.weight[o][i]) * x[i].magnitude;
    }
    y.push_back(sum);
  }
  return y;
}

// Order probability and the four mode outputs of one axis.
std::pair<Value, std::vector<Value>> Forward(const PlainNet& net, const std::vector<float>& features) {
  std::vector<Value> x;
  for (const float f : features) {
    x.push_back({f, std::fabs(f)});
  }
  for (const PlainLinear& layer : net.body) {
    x = Apply(layer, x);
    for (Value& v : x) {
      // NaN > 0 is false, so without the inner test a NaN would become 0 and vanish. The magnitude
      // is left as it is even when the value is cut to 0: a pre-activation near zero may round to
      // either side, and its error still counts further on.
      v.value = v.value > 0.0f ? v.value : (std::isnan(v.value) ? v.value : 0.0f);
    }
  }
  // The order head has a single output, so its first entry is the logit.
  const Value logit = Apply(net.order, x)[0];
  float p = 1.0f / (1.0f + std::exp(-logit.value));
  // NaN has to be caught before the clamp, since its comparisons are false and min and max in this
  // argument order would hand it through. The clamp keeps the result off exact 0 and 1: a logit of
  // -100 gives 1e-6.
  p = std::isnan(p) ? 0.5f : std::min(std::max(p, 1e-6f), 0.999999f);
  // The sigmoid's slope is at most 1/4: the logit's error bound carries over.
  return {{p, logit.magnitude}, Apply(net.mode, x)};
}

// Features over the span a robot produces: angles in radians, elevation in
// degrees, reach in millimetres, inertia in kg m^2.
RowMajorMatrixXf PlausibleFeatures(const std::vector<std::string>& names, int axes, std::mt19937& engine) {
  RowMajorMatrixXf features(axes, static_cast<Eigen::Index>(names.size()));
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int a = 0; a < axes; ++a) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // One draw is made per cell, axis by axis and in the order of the names, so the values
      // depend on the engine's state and on that order.
      const float u = unit(engine);
      const std::string& name = names[i];
      // The range follows the column's name, not its position, so the same helper serves both
      // feature sets. A draw of 0.5 gives 0 degrees, 650 mm, an inertia of 1.5, and about 0 for an
      // angle.
      features(a, static_cast<Eigen::Index>(i)) = name == "v_deg"     ? -90.0f + 180.0f * u
                                                  : name == "r_mm"    ? 100.0f + 1100.0f * u
                                                  : name == "inertia" ? 3.0f * u
                                                                      : -3.14159f + 6.28318f * u;
    }
  }
  return features;
}

// About 1e-6 relative to the size of the computation: a float dot product
// of n terms is off by at most n·2^-24 of the sum of their magnitudes.
void ExpectClose(float actual, const Value& expected) {
  // The floor of 1 keeps the tolerance from shrinking to nothing for tiny sums; a magnitude of 200
  // allows a difference of 2e-4.
  EXPECT_NEAR(actual, expected.value, 1e-6f * std::max(1.0f, expected.magnitude));
}

struct RandomCase {
  const char* name;
  RandomBundleOptions options;
};

void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.name; }

class AgainstPlainForwardPass : public ::testing::TestWithParam<RandomCase> {};

// The reference is built from the document in memory, and the bundle from the files written out of
// it. A mistake in loading, such as swapped heads or transposed weights, therefore shows up here
// as well as one in the arithmetic.
TEST_P(AgainstPlainForwardPass, AgreesToFloatRounding) {
  const ShaperBundleFiles files = RandomShaperBundle(GetParam().options);
  const ModelBundle bundle = LoadBundle(files);
  ModelWorkspace workspace(bundle);
  const std::vector<PlainNet> nets = ReadPlainNets(files.weights);
  std::mt19937 engine(GetParam().options.seed);
  for (int sample = 0; sample < 20; ++sample) {
    const RowMajorMatrixXf features =
        PlausibleFeatures(GetParam().options.features.names, GetParam().options.axes, engine);
    const ModalNetworkOutputs out = bundle.InferBatch(features, workspace);
    ASSERT_EQ(out.first.rows(), GetParam().options.axes);
    ASSERT_EQ(out.first.cols(), 1);
    // These bundles have two modes per axis, hence four columns, and the loops below rely on that
    // width.
    ASSERT_EQ(out.second.cols(), 4);
    for (int a = 0; a < GetParam().options.axes; ++a) {
      // Taking cols() consecutive values from the row's start is valid because the matrix is
      // stored row by row; in a column-major matrix these would belong to other axes.
      const std::vector<float> row(features.row(a).data(), features.row(a).data() + features.cols());
      const auto [order, modes] = Forward(nets[static_cast<std::size_t>(a)], row);
      ExpectClose(out.first(a, 0), order);
      for (int k = 0; k < 4; ++k) {
        ExpectClose(out.second(a, k), modes[static_cast<std::size_t>(k)]);
      }
    }
  }
}

// The hidden layers range from none to three, so heads that sit directly on the features are
// covered as well as deep bodies, with both feature sets and different axis counts.
INSTANTIATE_TEST_SUITE_P(
    Bundles, AgainstPlainForwardPass,
    ::testing::Values(RandomCase{"LegacyTwoLayers", {FeatureSpec::Legacy(), 3, {8, 6}, 1}},
                      RandomCase{"LegacyOtherSeed", {FeatureSpec::Legacy(), 6, {8, 6}, 2}},
                      RandomCase{"BaseJointOneLayer", {FeatureSpec::BaseJoint(), 2, {5}, 3}},
                      RandomCase{"HeadsOnTheInput", {FeatureSpec::BaseJoint(), 4, {}, 4}},
                      RandomCase{"Deep", {FeatureSpec::Legacy(), 6, {16, 16, 16}, 5}}),
    [](const ::testing::TestParamInfo<RandomCase>& info) { return std::string(info.param.name); });

// Axis 0: h = relu(v_deg, -r_mm), order logit 0, modes (10 + h0, -3 + h1,
// 20 + 2 h0, -3.5). Axis 1: order logit v_deg / 2 - 1, modes (30 + inertia,
// -2.5, 60 + 2 inertia, -3).
TEST(NetworkInference, HandCheckableBundle) {
  const ModelBundle bundle = LoadBundle(HandCheckableShaperBundle());
  ModelWorkspace workspace(bundle);
  // Axis 0 has h = (relu(2), relu(-3)) = (2, 0), hence modes 12, -3, 24, -3.5. Axis 1 has logit 4
  // / 2 - 1 = 1 and, with inertia 1.5, modes 31.5, -2.5, 63, -3.
  const ModalNetworkOutputs out = bundle.InferBatch(FloatRows({{2, 3, 4}, {4, 0, 1.5}}), workspace);
  EXPECT_EQ(out.first(0, 0), 0.5f);
  EXPECT_FLOAT_EQ(out.first(1, 0), 1.0f / (1.0f + std::exp(-1.0f)));
  EXPECT_EQ(out.second.row(0), FloatRows({{12, -3, 24, -3.5}}));
  EXPECT_EQ(out.second.row(1), FloatRows({{31.5, -2.5, 63, -3}}));

  // The signs are turned so that the other hidden unit is active: h = (relu(-2), relu(3)) = (0,
  // 3), which gives 10, -3 + 3 = 0, 20 and -3.5.
  const ModalNetworkOutputs rectified = bundle.InferBatch(FloatRows({{-2, -3, 4}, {0, 0, 0}}), workspace);
  EXPECT_EQ(rectified.second.row(0), FloatRows({{10, 0, 20, -3.5}}));
}

struct OrderLogit {
  const char* name;
  float v_deg;  ///< axis 1's logit is v_deg / 2 - 1
  float expected;
};

void PrintTo(const OrderLogit& c, std::ostream* os) { *os << c.name; }

class OrderOutput : public ::testing::TestWithParam<OrderLogit> {};

TEST_P(OrderOutput, IsAClampedSigmoid) {
  const ModelBundle bundle = LoadBundle(HandCheckableShaperBundle());
  ModelWorkspace workspace(bundle);
  // The row for axis 0 is filler. For axis 1 the other two features are 0, so the logit varies
  // with v_deg alone.
  const ModalNetworkOutputs out = bundle.InferBatch(FloatRows({{1, 1, 1}, {GetParam().v_deg, 0, 0}}), workspace);
  // The comparison is exact, as the expected values are either one half or the clamp's own bounds.
  EXPECT_EQ(out.first(1, 0), GetParam().expected);
}

// The logit for v_deg 2 is 2 / 2 - 1 = 0, and for -198 it is -100, where the sigmoid becomes 1 /
// infinity = 0 and is raised to 1e-6. For 1e30 the exponential vanishes, and the resulting 1 is
// lowered to 0.999999.
INSTANTIATE_TEST_SUITE_P(Logits, OrderOutput,
                         ::testing::Values(OrderLogit{"Zero", 2.0f, 0.5f},
                                           OrderLogit{"PlusInfinity", kInf, 0.999999f},
                                           OrderLogit{"MinusInfinity", -kInf, 1e-6f},
                                           // exp(100) overflows float to infinity.
                                           OrderLogit{"MinusHundred", -198.0f, 1e-6f},
                                           OrderLogit{"Huge", 1e30f, 0.999999f},
                                           OrderLogit{"NaN", kNaN, 0.5f}),
                         [](const ::testing::TestParamInfo<OrderLogit>& info) { return std::string(info.param.name); });

// A NaN feature reaches every dot product: the rectifier must keep it (a
// max(0, v) would zero it), the order output is then 0.5 and every mode
// output NaN, and the other axis is untouched.
TEST(NetworkInference, NaNFeatureFlowsThroughItsAxisOnly) {
  const ModelBundle bundle = LoadBundle(HandCheckableShaperBundle());
  ModelWorkspace workspace(bundle);
  const ModalNetworkOutputs out = bundle.InferBatch(FloatRows({{kNaN, 1, 1}, {4, 0, 1.5}}), workspace);
  EXPECT_EQ(out.first(0, 0), 0.5f);
  // The fourth output is a constant -3.5 for finite features, yet it must be NaN too: a zero
  // weight times NaN is NaN, so evaluation may not skip zero weights.
  for (int k = 0; k < 4; ++k) {
    EXPECT_TRUE(std::isnan(out.second(0, k))) << k;
  }
  EXPECT_EQ(out.second.row(1), FloatRows({{31.5, -2.5, 63, -3}}));
}

TEST(NetworkInference, TinyNegativePreActivationIsRectified) {
  const ModelBundle bundle = LoadBundle(HandCheckableShaperBundle());
  ModelWorkspace workspace(bundle);
  EXPECT_EQ(bundle.InferBatch(FloatRows({{-1e-30f, 0, 0}, {0, 0, 0}}), workspace).second(0, 0), 10.0f);
}

TEST(NetworkInference, SequenceIsTheStackOfItsBatches) {
  const RandomBundleOptions options{FeatureSpec::BaseJoint(), 3, {6}, 9};
  const ModelBundle bundle = LoadBundle(RandomShaperBundle(options));
  ModelWorkspace workspace(bundle);
  std::mt19937 engine(3);
  std::vector<RowMajorMatrixXf> sequence;
  for (int i = 0; i < 5; ++i) {
    sequence.push_back(PlausibleFeatures(options.features.names, 3, engine));
  }
  // The sequence and the single batches below use the same workspace one after the other, and the
  // results must match exactly, so neither the order of calls nor earlier contents may influence a
  // result.
  const auto out = bundle.InferSequence(sequence, workspace);
  ASSERT_EQ(out.first.size(), sequence.size());
  ASSERT_EQ(out.second.size(), sequence.size());
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    const ModalNetworkOutputs batch = bundle.InferBatch(sequence[i], workspace);
    EXPECT_EQ(out.first[i], batch.first);
    EXPECT_EQ(out.second[i], batch.second);
  }
}

TEST(NetworkInference, WorkspaceOfAnotherBundleIsRefusedBeforeTheShape) {
  const ShaperBundleFiles files = HandCheckableShaperBundle();
  TemporaryDirectory dir;
  WriteShaperBundle(dir.path(), files);
  const ModelBundle bundle = ModelBundle::Load(dir.path());
  // Both bundles come from the same files and hold equal weights. What ties a workspace to its
  // bundle is the loaded object, not the contents or the directory.
  const ModelBundle same_directory = ModelBundle::Load(dir.path());
  ModelWorkspace foreign(same_directory);
  const ExpectedNativeError refused{ErrorCode::InvalidShape, "workspace belongs to a different model bundle",
                                    "workspace", std::nullopt};
  ExpectNativeError([&] { bundle.InferBatch(RowMajorMatrixXf::Zero(2, 3), foreign); }, refused);
  // This matrix also has the wrong shape, but the error still names the workspace, which fixes the
  // order of the two checks.
  ExpectNativeError([&] { bundle.InferBatch(RowMajorMatrixXf::Zero(5, 1), foreign); }, refused);
  ExpectNativeError([&] { bundle.InferSequence({RowMajorMatrixXf::Zero(2, 3)}, foreign); }, refused);
  // An empty sequence examines nothing.
  const auto empty = bundle.InferSequence({}, foreign);
  EXPECT_TRUE(empty.first.empty());
  EXPECT_TRUE(empty.second.empty());
}

// The tie between bundle and workspace survives moving either of them: the pair of new objects
// works together, and the moved-from bundle no longer accepts the workspace it was created with.
TEST(NetworkInference, WorkspaceFollowsItsBundleThroughMoves) {
  ModelBundle original = LoadBundle(HandCheckableShaperBundle());
  ModelWorkspace workspace(original);
  const ModelBundle moved = std::move(original);
  ModelWorkspace moved_workspace = std::move(workspace);
  // Axis 1 has inertia 1.5, so its first mode output is 30 + 1.5 = 31.5.
  EXPECT_EQ(moved.InferBatch(FloatRows({{2, 3, 4}, {4, 0, 1.5}}), moved_workspace).second(1, 0), 31.5f);
  ExpectNativeError([&] { original.InferBatch(FloatRows({{2, 3, 4}, {4, 0, 1.5}}), moved_workspace); },
                    {ErrorCode::InvalidShape, "workspace belongs to a different model bundle", "workspace",
                     std::nullopt});
}

// A shape to be refused by the hand-checkable bundle, which expects 2 axes by 3 features.
struct WrongShape {
  const char* name;
  Eigen::Index rows;
  Eigen::Index columns;
};

void PrintTo(const WrongShape& c, std::ostream* os) { *os << c.name; }

class FeatureShape : public ::testing::TestWithParam<WrongShape> {};

TEST_P(FeatureShape, MustBeAxesByInputFeatures) {
  const ModelBundle bundle = LoadBundle(HandCheckableShaperBundle());
  ModelWorkspace workspace(bundle);
  const RowMajorMatrixXf features = RowMajorMatrixXf::Zero(GetParam().rows, GetParam().columns);
  const ExpectedNativeError expected{ErrorCode::InvalidShape, "features must be [axes, input_features]", "features",
                                     std::nullopt};
  ExpectNativeError([&] { bundle.InferBatch(features, workspace); }, expected);
  // In a sequence the first bad matrix ends the call.
  ExpectNativeError([&] { bundle.InferSequence({RowMajorMatrixXf::Zero(2, 3), features}, workspace); }, expected);
}

// The transposed matrix has the same six elements as a correct one, so a check of the total size
// would let it through; rows and columns have to be compared separately.
INSTANTIATE_TEST_SUITE_P(Shapes, FeatureShape,
                         ::testing::Values(WrongShape{"ColumnTooMany", 2, 4}, WrongShape{"RowTooFew", 1, 3},
                                           WrongShape{"Transposed", 3, 2}, WrongShape{"Empty", 0, 0}),
                         [](const ::testing::TestParamInfo<WrongShape>& info) { return std::string(info.param.name); });

// One bundle and one workspace shared by threads: inference only reads them.
TEST(NetworkInference, ConcurrentCallsAgreeWithASingleThread) {
  const RandomBundleOptions options{FeatureSpec::Legacy(), 6, {16, 16}, 21};
  const ModelBundle bundle = LoadBundle(RandomShaperBundle(options));
  ModelWorkspace workspace(bundle);
  std::mt19937 engine(8);
  const RowMajorMatrixXf features = PlausibleFeatures(options.features.names, 6, engine);
  // The reference result is computed before the threads start, on the same workspace they go on to
  // share.
  const ModalNetworkOutputs expected = bundle.InferBatch(features, workspace);
  // Each thread adds to its own element, so the counters need no lock. The elements are ints
  // because a vector<bool> would pack several flags into one memory location.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value since the loop variable changes while the thread runs. The
    // rest is captured by reference, which holds as long as the threads are joined before these
    // locals go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const ModalNetworkOutputs out = bundle.InferBatch(features, workspace);
        // Differences are counted here and judged once after the join, where a failure shows which
        // of the four threads disagreed and in how many of its 500 calls.
        mismatches[static_cast<std::size_t>(t)] += out.first != expected.first || out.second != expected.second;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace vantrel::testing
