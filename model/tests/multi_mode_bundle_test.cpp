// Bundles of artifact version 2, whose axes carry one to four modes: the
// modes and mode counts they infer, worked out by hand from the weights, and
// how a disagreement between the two files' versions and a head of the wrong
// width are refused.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "model_fixtures.h"
#include "vantrel/control/model/model_bundle.h"
#include "vantrel/control/model/model_constants.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::testing {
namespace {

using control::model::ModalNetworkOutputs;
using control::model::ModelBundle;
using control::model::ModelWorkspace;
using control::model::RowMajorMatrixXf;
using native::ErrorCode;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The directory object ends with this function, so the tests work on a bundle that has outlived
// the files' owner and must hold whatever inference needs.
ModelBundle LoadBundle(const ShaperBundleFiles& files) {
  TemporaryDirectory dir;
  WriteShaperBundle(dir.path(), files);
  return ModelBundle::Load(dir.path());
}

// Equal where both are numbers, and NaN exactly where the expectation is.
void ExpectSameOrBothNaN(const RowMajorMatrixXf& actual, const RowMajorMatrixXf& expected) {
  // The shapes are asserted before the loops index both matrices by the expected size. A failed
  // assertion leaves this helper but not the test that called it.
  ASSERT_EQ(actual.rows(), expected.rows());
  ASSERT_EQ(actual.cols(), expected.cols());
  for (Eigen::Index r = 0; r < expected.rows(); ++r) {
    for (Eigen::Index c = 0; c < expected.cols(); ++c) {
      // NaN compares unequal to itself, so a plain EXPECT_EQ would fail on correct padding; the
      // branch also catches a number where padding is due.
      if (std::isnan(expected(r, c))) {
        EXPECT_TRUE(std::isnan(actual(r, c))) << "(" << r << ", " << c << ") = " << actual(r, c);
      } else {
        EXPECT_EQ(actual(r, c), expected(r, c)) << "(" << r << ", " << c << ")";
      }
    }
  }
}

// Axis 0 (3 modes): order logit v_deg / 2 - 1, modes (30 + inertia, -2.5,
// 60 + 2 inertia, -3, 90 + r_mm, -3.5). Axis 1 (1 mode): h = relu(v_deg,
// -r_mm), order logit 0, mode (10 + h0, -3 + h1). Axis 2 (4 modes): order
// logit 4, modes (20 + v_deg, -3, 45, -3.25, 80, -3.5, 130 + inertia, -3.75).
TEST(MultiModeBundle, InfersEachAxisModesAndPadsTheRestWithNaN) {
  const ModelBundle bundle = LoadBundle(HandCheckableMultiModeShaperBundle());
  EXPECT_EQ(bundle.artifact_version(), control::model::SHAPER_CORE_MULTI_MODE_ARTIFACT_VERSION);
  // The widest axis sets the width of the output matrix: four modes take 8 columns, so axis 0
  // fills 6 and leaves 2 as NaN, and axis 1 fills 2 and leaves 6.
  EXPECT_EQ(bundle.mode_counts(), (std::vector<std::int64_t>{3, 1, 4}));
  EXPECT_EQ(bundle.max_mode_count(), 4);

  ModelWorkspace workspace(bundle);
  // Columns are v_deg, r_mm, inertia. Axis 0 has logit 4 / 2 - 1 = 1 and a first mode output of 30
  // + 1.5 = 31.5. Axis 1 has h = (2, 3), which gives 10 + 2 = 12 and -3 + 3 = 0. Axis 2 gives 20 -
  // 6 = 14 and, in its fourth mode, 130 + 0.5 = 130.5.
  const RowMajorMatrixXf features = Rows({{4, 5, 1.5}, {2, -3, 7}, {-6, 0, 0.5}}).cast<float>();
  const ModalNetworkOutputs out = bundle.InferBatch(features, workspace);
  EXPECT_FLOAT_EQ(out.first(0, 0), 1.0f / (1.0f + std::exp(-1.0f)));
  // A logit of 0 gives exactly one half, so this compares exactly, while the other two go through
  // exp and are allowed a few units in the last place.
  EXPECT_EQ(out.first(1, 0), 0.5f);
  EXPECT_FLOAT_EQ(out.first(2, 0), 1.0f / (1.0f + std::exp(-4.0f)));
  ExpectSameOrBothNaN(out.second, Rows({{31.5, -2.5, 63, -3, 95, -3.5, kNaN, kNaN},
                                        {12, 0, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN},
                                        {14, -3, 45, -3.25, 80, -3.5, 130.5, -3.75}})
                                      .cast<float>());

  // A sequence is its batches stacked, the padding included.
  const auto sequence = bundle.InferSequence({features, features}, workspace);
  ASSERT_EQ(sequence.second.size(), 2u);
  // The second element is the one checked: it shows that an earlier batch in the same workspace
  // leaves nothing behind that changes a later one.
  ExpectSameOrBothNaN(sequence.second[1], out.second);
}

// Version 1 has a fixed shape of two modes, and the same accessors report it, so callers need not
// ask for the version before they size their outputs.
TEST(MultiModeBundle, VersionOneBundleReportsTwoModesPerAxis) {
  const ModelBundle bundle = LoadBundle(HandCheckableShaperBundle());
  EXPECT_EQ(bundle.artifact_version(), control::model::SHAPER_CORE_ARTIFACT_VERSION);
  EXPECT_EQ(bundle.mode_counts(), (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ(bundle.max_mode_count(), 2);
}

// The same weights read as version 1 and as version 2 with two modes per
// axis give the same outputs: the version changes what a file may hold, not
// how it is evaluated.
TEST(MultiModeBundle, TwoModeAxesInferAsUnderVersionOne) {
  RandomBundleOptions options{FeatureSpec::BaseJoint(), 4, {7, 5}, 11};
  const ShaperBundleFiles version_one = RandomShaperBundle(options);
  // The options are otherwise untouched, seed included, and the single entry stands for the count
  // on all four axes.
  options.mode_counts = {2};
  const ShaperBundleFiles version_two = RandomShaperBundle(options);
  // This guards the comparison below: if the generator drew other weights for version 2, differing
  // outputs would say nothing about how the versions are evaluated.
  ASSERT_EQ(version_two.weights["axes"], version_one.weights["axes"]);
  const ModelBundle one = LoadBundle(version_one);
  const ModelBundle two = LoadBundle(version_two);
  ModelWorkspace one_workspace(one);
  ModelWorkspace two_workspace(two);
  // Four rows for the four axes and five columns for the features. Random draws from -1 to 1, so
  // the factor spreads the inputs over -3 to 3.
  const RowMajorMatrixXf features = RowMajorMatrixXf::Random(4, 5) * 3.0f;
  const ModalNetworkOutputs expected = one.InferBatch(features, one_workspace);
  const ModalNetworkOutputs actual = two.InferBatch(features, two_workspace);
  // Exact equality is meant, not closeness. Whole-matrix comparison works here because two modes
  // on each axis leave no NaN padding, which would make equal matrices compare unequal.
  EXPECT_EQ(actual.first, expected.first);
  EXPECT_EQ(actual.second, expected.second);
}

// The accessors stay callable on a moved-from bundle and describe an empty one; the maximum is
// then 0 even though there is no count to take it from.
TEST(MultiModeBundle, MovedFromBundleHasNoVersionAndNoModes) {
  ModelBundle bundle = LoadBundle(HandCheckableMultiModeShaperBundle());
  const ModelBundle taken = std::move(bundle);
  EXPECT_EQ(bundle.artifact_version(), 0);
  EXPECT_TRUE(bundle.mode_counts().empty());
  EXPECT_EQ(bundle.max_mode_count(), 0);
  EXPECT_EQ(taken.max_mode_count(), 4);
}

// --- refusals -----------------------------------------------------------------

enum class Refused { kManifest, kWeights };

// One way to spoil a bundle that would otherwise load, with the error it must cause. The file
// member selects which path opens the message and whether a context is expected.
struct VersionFailure {
  const char* name;
  std::function<void(ShaperBundleFiles&)> mutate;
  Refused file;
  ErrorCode code;
  std::string suffix;  ///< message after the refused file's path
  std::string field;
};

void PrintTo(const VersionFailure& c, std::ostream* os) { *os << c.name; }

class MultiModeFailures : public ::testing::TestWithParam<VersionFailure> {};

TEST_P(MultiModeFailures, NameTheFileAndTheField) {
  const VersionFailure& c = GetParam();
  ShaperBundleFiles files = HandCheckableMultiModeShaperBundle();
  c.mutate(files);
  TemporaryDirectory dir;
  WriteShaperBundle(dir.path(), files);
  const std::string manifest = (dir.path() / "model_bundle.json").string();
  const std::string weights = (dir.path() / "shaper_models.native.json").string();
  // A refusal of the manifest carries the manifest's path as context, while a refusal of the
  // weights file carries none; in both cases the message begins with the path of the refused file.
  const bool by_manifest = c.file == Refused::kManifest;
  ExpectNativeError([&] { ModelBundle::Load(dir.path()); },
                    {c.code, (by_manifest ? manifest : weights) + c.suffix, c.field,
                     by_manifest ? std::optional<std::string>("artifact=" + manifest) : std::nullopt});
}

// Version 2 is opt-in in both files: the file that claims it alone is
// refused, in the words a version-1 reader has for it.
INSTANTIATE_TEST_SUITE_P(
    Versions, MultiModeFailures,
    ::testing::Values(
        VersionFailure{"ArtifactOfVersionOneUnderManifestOfVersionTwo",
                       [](ShaperBundleFiles& f) { f.weights["version"] = 1; }, Refused::kManifest,
                       ErrorCode::Unsupported, " uses an unsupported schema version", "/schema_version"},
        VersionFailure{"ArtifactOfVersionTwoUnderManifestOfVersionOne",
                       [](ShaperBundleFiles& f) { f.manifest["native_artifact_schema_version"] = 1; },
                       Refused::kWeights, ErrorCode::Unsupported, " uses unsupported artifact version", "/version"},
        VersionFailure{"ManifestOfUnknownVersion",
                       [](ShaperBundleFiles& f) { f.manifest["native_artifact_schema_version"] = 3; },
                       Refused::kManifest, ErrorCode::Unsupported,
                       " uses an unsupported schema version; native_artifact_schema_version 3 is neither 1 nor 2",
                       "/schema_version"},
        VersionFailure{"ArtifactOfUnknownVersion", [](ShaperBundleFiles& f) { f.weights["version"] = 7; },
                       Refused::kWeights, ErrorCode::Unsupported,
                       " uses unsupported artifact version; version 7 is neither 1 nor 2", "/version"}),
    [](const ::testing::TestParamInfo<VersionFailure>& info) { return std::string(info.param.name); });

// Axis `axis` with a mode head of `rows` rows, every weight 0.25 and every
// bias 1.
std::function<void(ShaperBundleFiles&)> ModeHeadOfWidth(int axis, int rows) {
  // The copies of axis and rows are needed because the returned function is stored in the test
  // parameters and runs long after this call has ended.
  return [=](ShaperBundleFiles& f) {
    Json& head = f.weights["axes"][axis]["mode_head"];
    // The input width is taken from the old first row before the weights are replaced, so the new
    // head still fits the layer that feeds it.
    const std::size_t width = head["weight"][0].size();
    // The declared width, the weight rows and the bias are changed together. The file stays
    // consistent in itself, and a refusal can only be about the number of outputs.
    head["out_features"] = rows;
    head["weight"] = Json(std::vector<std::vector<double>>(static_cast<std::size_t>(rows),
                                                           std::vector<double>(width, 0.25)));
    head["bias"] = Json(std::vector<double>(static_cast<std::size_t>(rows), 1.0));
  };
}

// The leading space joins the text to the file path, and each case appends the offending width at
// the end.
const char* const kModeWidth =
    " mode head must have 2, 4, 6 or 8 outputs, a (wn rad/s, ln zeta) pair for each of 1 to 4 modes; it has ";

// The widths 7, 1 and 10 cover an odd number, less than one pair, and an even number beyond the
// limit of 8. Each sits on a different axis, so the index in the field path is checked too.
INSTANTIATE_TEST_SUITE_P(
    HeadWidths, MultiModeFailures,
    ::testing::Values(
        VersionFailure{"OddModeWidth", ModeHeadOfWidth(2, 7), Refused::kWeights, ErrorCode::Unsupported,
                       std::string(kModeWidth) + "7", "/axes/2/mode_head/out_features"},
        VersionFailure{"OneModeOutput", ModeHeadOfWidth(0, 1), Refused::kWeights, ErrorCode::Unsupported,
                       std::string(kModeWidth) + "1", "/axes/0/mode_head/out_features"},
        VersionFailure{"FiveModes", ModeHeadOfWidth(1, 10), Refused::kWeights, ErrorCode::Unsupported,
                       std::string(kModeWidth) + "10", "/axes/1/mode_head/out_features"},
        VersionFailure{"OrderHeadWidthTwo",
                       [](ShaperBundleFiles& f) {
                         Json& head = f.weights["axes"][0]["order_head"];
                         head["out_features"] = 2;
                         // A second row of zeros and a second bias keep the order head consistent
                         // with its declared width of 2, which leaves the width as the sole
                         // objection.
                         head["weight"].push_back({0, 0, 0});
                         head["bias"].push_back(0);
                       },
                       Refused::kWeights, ErrorCode::Unsupported, " order head must have width 1",
                       "/axes/0/order_head/out_features"}),
    [](const ::testing::TestParamInfo<VersionFailure>& info) { return std::string(info.param.name); });

// Every width of one to four modes loads, on every axis.
class ModeCounts : public ::testing::TestWithParam<int> {};

// With the same count on each axis there is no padding, so the output is exactly twice the count
// wide: 3 modes make heads of 6 outputs and a matrix of 6 columns.
TEST_P(ModeCounts, LoadAsHalfTheModeHeadWidth) {
  ShaperBundleFiles files = HandCheckableMultiModeShaperBundle();
  // The replaced heads hold made-up weights, which does not matter because the test looks at
  // counts and widths, not at values.
  for (int axis = 0; axis < 3; ++axis) ModeHeadOfWidth(axis, 2 * GetParam())(files);
  const ModelBundle bundle = LoadBundle(files);
  EXPECT_EQ(bundle.mode_counts(), std::vector<std::int64_t>(3, GetParam()));
  ModelWorkspace workspace(bundle);
  EXPECT_EQ(bundle.InferBatch(RowMajorMatrixXf::Zero(3, 3), workspace).second.cols(), 2 * GetParam());
}

INSTANTIATE_TEST_SUITE_P(OneToFour, ModeCounts, ::testing::Values(1, 2, 3, 4));

}  // namespace
}  // namespace vantrel::testing
