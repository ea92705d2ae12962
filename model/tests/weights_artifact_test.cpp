// The strict reading of the network weights artifact: each rule with the
// error class, message, JSON pointer and artifact context it reports, from
// mutations of the hand-checkable bundle (axis 0: one ReLU layer of width 2;
// axis 1: no body layers).

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "model_fixtures.h"
#include "remediation_hint.h"
#include "vantrel/control/model/model_bundle.h"

namespace vantrel::testing {
namespace {

using control::model::ModelBundle;
using control::model::ModelWorkspace;
using control::model::RowMajorMatrixXf;
using native::ErrorCode;

// One rule of the reader: a change to the weights document and the complete error expected for it.
// The table fills the members by position, so their order matters.
struct WeightsFailure {
  // Becomes the suffix of the test name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  // Applied to the weights document alone; the manifest stays valid, so a disagreement between the
  // two comes from the weights side.
  std::function<void(Json&)> mutate;
  ErrorCode code;
  std::string suffix;  ///< message after the artifact path
  // JSON pointer the error must report, with "/" for the document itself. It can differ from the
  // member that was changed: a wrong layout is reported at /scalar, and wrong units at
  // /feature_names.
  std::string field;
  /// Appended to "artifact=<path>"; none for errors without context.
  std::optional<std::string> context;
  // Set in the rows about a missing or unknown key, whose message ends in the remediation text.
  // The other rows expect the message to stop after the suffix.
  bool hint = false;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the struct's namespace;
// without it a failing case would be printed as raw bytes.
void PrintTo(const WeightsFailure& c, std::ostream* os) { *os << c.name; }

// Pointer to the fixture's one body layer. Axis 1 has none, so the body layer rules are tested on
// axis 0.
const std::string kBody = "/axes/0/layers/0";
const std::string kOrder = "/axes/0/order_head";

class WeightsFailures : public ::testing::TestWithParam<WeightsFailure> {};

// Each case builds a new bundle, changes its weights in memory, writes both files and loads them
// from disk, so no change carries over into the next case.
TEST_P(WeightsFailures, ReportedWithPointerAndContext) {
  const WeightsFailure& c = GetParam();
  ShaperBundleFiles files = HandCheckableShaperBundle();
  c.mutate(files.weights);
  TemporaryDirectory dir;
  WriteShaperBundle(dir.path(), files);
  // Uses the same directory that is passed to Load, because the expected message starts with the
  // full path and is compared exactly.
  const std::string weights = (dir.path() / "shaper_models.native.json").string();
  std::optional<std::string> artifact;
  // With nullopt the error must carry no artifact at all, which differs from a context that adds
  // nothing to the path. A context of ";axis=0" expects "artifact=", the path and then ";axis=0".
  if (c.context) {
    artifact = "artifact=" + weights + *c.context;
  }
  ExpectNativeError([&] { ModelBundle::Load(dir.path()); },
                    {c.code, weights + c.suffix + (c.hint ? kRemediationHint : ""), c.field, artifact});
}

// The rows go from the root through features, axes and body layers to the heads. A well-formed
// value that the reader does not support expects Unsupported, while a malformed or inconsistent
// one expects Artifact: version 2 is the first kind, version 0 the second. Rows with two faults
// fix the order of the checks by expecting one particular error. AxesAsObject has two members, as
// many as the manifest has axes, so a check of the size alone would accept it; AxisIndexAsFloat
// equals the right index in value and is refused for its type.
INSTANTIATE_TEST_SUITE_P(
    EveryRule, WeightsFailures,
    ::testing::Values(
        WeightsFailure{"RootNotObject", [](Json& w) { w = Json::array(); }, ErrorCode::Artifact,
                       " root must be an object", "/", ""},
        WeightsFailure{"MissingRootKey", [](Json& w) { w.erase("layout"); }, ErrorCode::Artifact,
                       " is missing required field layout", "/layout", "", true},
        WeightsFailure{"UnknownRootKey", [](Json& w) { w["checksum"] = "0"; }, ErrorCode::Artifact,
                       " contains unknown field checksum", "/checksum", "", true},
        WeightsFailure{"Schema", [](Json& w) { w["schema"] = "other_weights"; }, ErrorCode::Unsupported,
                       " uses unsupported artifact schema", "/schema", std::nullopt},
        WeightsFailure{"SchemaEmpty", [](Json& w) { w["schema"] = ""; }, ErrorCode::Artifact,
                       " field schema must be a nonempty string", "/schema", ""},
        WeightsFailure{"Version", [](Json& w) { w["version"] = 2; }, ErrorCode::Unsupported,
                       " uses unsupported artifact version", "/version", std::nullopt},
        WeightsFailure{"VersionZero", [](Json& w) { w["version"] = 0; }, ErrorCode::Artifact,
                       " field version must be positive", "/version", ""},
        WeightsFailure{"Scalar", [](Json& w) { w["scalar"] = "float64"; }, ErrorCode::Unsupported,
                       " uses unsupported numeric encoding", "/scalar", std::nullopt},
        WeightsFailure{"ScalarLeavesLayoutUnread",
                       [](Json& w) {
                         // Two faults at once: an unsupported scalar and a layout that is not a
                         // string. Expecting the error at /scalar shows that the layout is not
                         // examined once the scalar is refused; checking both types first would
                         // report /layout.
                         w["scalar"] = "float16";
                         w["layout"] = 5;
                       },
                       ErrorCode::Unsupported, " uses unsupported numeric encoding", "/scalar", std::nullopt},
        WeightsFailure{"Layout", [](Json& w) { w["layout"] = "in_features_by_out_features"; },
                       ErrorCode::Unsupported, " uses unsupported numeric encoding", "/scalar", std::nullopt},
        WeightsFailure{"LayoutEmpty", [](Json& w) { w["layout"] = ""; }, ErrorCode::Artifact,
                       " field layout must be a nonempty string", "/layout", ""},
        WeightsFailure{"FeatureNamesReordered", [](Json& w) { w["feature_names"] = {"r_mm", "v_deg", "inertia"}; },
                       ErrorCode::Artifact, " feature metadata disagrees with manifest", "/feature_names",
                       std::nullopt},
        WeightsFailure{"FeatureNamesDifferLeaveUnitsUnread",
                       [](Json& w) {
                         // The names lack "inertia" and the units are a number. Expecting the
                         // mismatch shows that the names are compared before the units are read,
                         // since the units would otherwise fail on their type.
                         w["feature_names"] = {"v_deg", "r_mm"};
                         w["feature_units"] = 5;
                       },
                       ErrorCode::Artifact, " feature metadata disagrees with manifest", "/feature_names",
                       std::nullopt},
        WeightsFailure{"FeatureNamesRepeated", [](Json& w) { w["feature_names"] = {"v_deg", "r_mm", "v_deg"}; },
                       ErrorCode::Artifact, " field feature_names contains duplicate value v_deg", "/feature_names/2",
                       ""},
        WeightsFailure{"FeatureUnitsReordered", [](Json& w) { w["feature_units"] = {"mm", "deg", "kg_m2"}; },
                       ErrorCode::Artifact, " feature metadata disagrees with manifest", "/feature_names",
                       std::nullopt},
        WeightsFailure{"InputFeatureCount", [](Json& w) { w["input_feature_count"] = 4; }, ErrorCode::Artifact,
                       " feature metadata disagrees with manifest", "/feature_names", std::nullopt},
        WeightsFailure{"InputFeatureCountZero", [](Json& w) { w["input_feature_count"] = 0; }, ErrorCode::Artifact,
                       " field input_feature_count must be positive", "/input_feature_count", ""},
        WeightsFailure{"AxisTooMany", [](Json& w) { w["axes"].push_back(w["axes"][1]); }, ErrorCode::Artifact,
                       " axis count disagrees with manifest", "/axes", std::nullopt},
        WeightsFailure{"AxesAsObject", [](Json& w) { w["axes"] = {{"0", w["axes"][0]}, {"1", w["axes"][1]}}; },
                       ErrorCode::Artifact, " axis count disagrees with manifest", "/axes", std::nullopt},
        WeightsFailure{"AxisKeyMissing", [](Json& w) { At(w, "/axes/1").erase("mode_head"); }, ErrorCode::Artifact,
                       " is missing required field mode_head", "/axes/1/mode_head", "", true},
        WeightsFailure{"AxisKeyUnknown", [](Json& w) { At(w, "/axes/1")["name"] = "wrist"; }, ErrorCode::Artifact,
                       " contains unknown field name", "/axes/1/name", "", true},
        WeightsFailure{"AxisIndexAsFloat", [](Json& w) { At(w, "/axes/0/axis") = 0.0; }, ErrorCode::Artifact,
                       " axes must be contiguous and ordered", "/axes/0/axis", ";axis=0"},
        WeightsFailure{"AxesOutOfOrder", [](Json& w) { std::swap(At(w, "/axes/0"), At(w, "/axes/1")); },
                       ErrorCode::Artifact, " axes must be contiguous and ordered", "/axes/0/axis", ";axis=0"},
        WeightsFailure{"LayersNotArray", [](Json& w) { At(w, "/axes/1/layers") = Json::object(); },
                       ErrorCode::Artifact, " layers must be an array", "/axes/1/layers", ""},
        WeightsFailure{"BodyOperator", [](Json& w) { At(w, "/axes/0/layers/0/kind") = "linear"; },
                       ErrorCode::Unsupported, " unsupported body operator linear", kBody + "/kind",
                       ";axis=0;layer=0;operator=linear"},
        WeightsFailure{"BodyKeyUnknown", [](Json& w) { At(w, "/axes/0/layers/0")["dropout"] = 0.1; },
                       ErrorCode::Artifact, " contains unknown field dropout", kBody + "/dropout", "", true},
        WeightsFailure{"BodyOutFeaturesZero", [](Json& w) { At(w, "/axes/0/layers/0/out_features") = 0; },
                       ErrorCode::Artifact, " field out_features must be positive", kBody + "/out_features", ""},
        WeightsFailure{"BodyDisconnected", [](Json& w) { At(w, "/axes/0/layers/0/in_features") = 2; },
                       ErrorCode::Artifact, " body layer is disconnected", kBody + "/in_features", ""},
        WeightsFailure{"BodyRowMissing", [](Json& w) { At(w, "/axes/0/layers/0/weight").erase(1); },
                       ErrorCode::Artifact, " head weight row count is invalid", kBody + "/weight", ""},
        WeightsFailure{"BodyRowShort", [](Json& w) { At(w, "/axes/0/layers/0/weight/1").erase(2); },
                       ErrorCode::Artifact, " head weight column count is invalid", kBody + "/weight/1", ""},
        WeightsFailure{"BodyRowNotArray", [](Json& w) { At(w, "/axes/0/layers/0/weight/0") = 1.0; },
                       ErrorCode::Artifact, " head weight column count is invalid", kBody + "/weight/0", ""},
        WeightsFailure{"EarlierRowReadBeforeShortRow",
                       [](Json& w) {
                         // Row 0 has a bad value and row 1 is one entry short. Expecting the error
                         // at weight/0/1 means that rows are checked and read one at a time, not
                         // all measured before the first value is read.
                         At(w, "/axes/0/layers/0/weight/0/1") = "x";
                         At(w, "/axes/0/layers/0/weight/1").erase(2);
                       },
                       ErrorCode::Artifact, " value must be numeric", kBody + "/weight/0/1", ""},
        WeightsFailure{"WeightNotNumeric", [](Json& w) { At(w, "/axes/0/layers/0/weight/1/2") = "1.0"; },
                       ErrorCode::Artifact, " value must be numeric", kBody + "/weight/1/2", ""},
        WeightsFailure{"WeightBoolean", [](Json& w) { At(w, "/axes/0/layers/0/weight/1/2") = true; },
                       ErrorCode::Artifact, " value must be numeric", kBody + "/weight/1/2", ""},
        WeightsFailure{"WeightBeyondFloat32", [](Json& w) { At(w, "/axes/0/layers/0/weight/1/2") = 1e39; },
                       ErrorCode::Artifact, " value must be finite float32", kBody + "/weight/1/2", ""},
        // Just above the midpoint between FLT_MAX and 2^128: rounds to infinity.
        WeightsFailure{"WeightRoundingToInfinity", [](Json& w) { At(w, "/axes/1/mode_head/bias/0") = -3.4028236e38; },
                       ErrorCode::Artifact, " value must be finite float32", "/axes/1/mode_head/bias/0", ""},
        WeightsFailure{"BiasShort", [](Json& w) { At(w, "/axes/0/layers/0/bias").erase(1); }, ErrorCode::Artifact,
                       " head bias width is invalid", kBody + "/bias", ""},
        WeightsFailure{"BiasNotNumeric", [](Json& w) { At(w, "/axes/0/layers/0/bias/0") = nullptr; },
                       ErrorCode::Artifact, " value must be numeric", kBody + "/bias/0", ""},
        WeightsFailure{"OrderHeadOperator", [](Json& w) { At(w, "/axes/0/order_head/kind") = "linear"; },
                       ErrorCode::Unsupported, " unsupported head operator linear", kOrder + "/kind",
                       ";operator=linear"},
        WeightsFailure{"ModeHeadOperator", [](Json& w) { At(w, "/axes/1/mode_head/kind") = "linear_relu"; },
                       ErrorCode::Unsupported, " unsupported head operator linear_relu", "/axes/1/mode_head/kind",
                       ";operator=linear_relu"},
        WeightsFailure{"HeadDisconnected", [](Json& w) { At(w, "/axes/0/order_head/in_features") = 3; },
                       ErrorCode::Artifact, " head input width is disconnected", kOrder + "/in_features", ""},
        WeightsFailure{"ModeHeadWithOrderConstant", [](Json& w) { At(w, "/axes/0/mode_head")["nan_replacement"] = 0.5; },
                       ErrorCode::Artifact, " contains unknown field nan_replacement",
                       "/axes/0/mode_head/nan_replacement", "", true},
        WeightsFailure{"OrderHeadWithoutClampMin", [](Json& w) { At(w, "/axes/0/order_head").erase("clamp_min"); },
                       ErrorCode::Artifact, " is missing required field clamp_min", kOrder + "/clamp_min", "", true},
        WeightsFailure{"OrderClampMax", [](Json& w) { At(w, "/axes/0/order_head/clamp_max") = 0.99999; },
                       ErrorCode::Unsupported, " unsupported order postprocessing constants", kOrder,
                       ";operator=linear_sigmoid_nan_to_num_clamp"},
        WeightsFailure{"OrderNanReplacement", [](Json& w) { At(w, "/axes/0/order_head/nan_replacement") = 0; },
                       ErrorCode::Unsupported, " unsupported order postprocessing constants", kOrder,
                       ";operator=linear_sigmoid_nan_to_num_clamp"},
        WeightsFailure{"OrderConstantNotNumeric", [](Json& w) { At(w, "/axes/0/order_head/clamp_min") = "1e-6"; },
                       ErrorCode::Artifact, " value must be numeric", kOrder + "/clamp_min", ""},
        WeightsFailure{"OrderHeadWidthTwo",
                       [](Json& w) {
                         // Width, rows and bias all grow to 2, so the head agrees with itself and
                         // only the rule on head widths is left to fail. The added row has two
                         // entries because axis 0's body layer has two outputs.
                         Json& head = At(w, "/axes/0/order_head");
                         head["out_features"] = 2;
                         head["weight"].push_back({1, 1});
                         head["bias"].push_back(0);
                       },
                       ErrorCode::Unsupported, " production heads must have widths 1 and 4", "/axes/0", std::nullopt},
        WeightsFailure{"ModeHeadWidthThree",
                       [](Json& w) {
                         // Width, rows and bias shrink to 3 together, again to leave only the
                         // width rule. Index 3 is the last of the four rows, so the others keep
                         // their places.
                         Json& head = At(w, "/axes/1/mode_head");
                         head["out_features"] = 3;
                         head["weight"].erase(3);
                         head["bias"].erase(3);
                       },
                       ErrorCode::Unsupported, " production heads must have widths 1 and 4", "/axes/1",
                       std::nullopt}),
    [](const ::testing::TestParamInfo<WeightsFailure>& info) { return std::string(info.param.name); });

// Weight rows are declared by the file: a body layer that claims 200000
// inputs per row over 200000 empty rows must be refused on its first row,
// not by first allocating 160 GB for a matrix the file cannot fill.
TEST(WeightsArtifact, ShortRowsAreRefusedBeforeTheMatrixIsAllocated) {
  constexpr int kClaimed = 200000;
  ShaperBundleFiles files = HandCheckableShaperBundle();
  Json& axis = files.weights["axes"][0];
  // The first layer must really have this many outputs, with matching rows and biases, or the
  // second would be refused as disconnected before its rows are looked at.
  axis["layers"][0]["out_features"] = kClaimed;
  // Three entries per row match the three legacy features, so this layer reads without error and
  // holds just 600000 weights.
  axis["layers"][0]["weight"] = Json(std::vector<std::vector<int>>(kClaimed, {0, 0, 0}));
  axis["layers"][0]["bias"] = Json(std::vector<int>(kClaimed, 0));
  // The row count matches out_features, so the first empty row is what fails. The empty bias and
  // axis 0's heads, which still take 2 inputs, do not fit either, but the row error has to come
  // before them.
  axis["layers"].push_back({{"kind", "linear_relu"},
                            {"in_features", kClaimed},
                            {"out_features", kClaimed},
                            {"weight", Json(std::vector<Json>(kClaimed, Json::array()))},
                            {"bias", Json::array()}});
  TemporaryDirectory dir;
  WriteText(dir.path() / "model_bundle.json", DumpJson(files.manifest));
  // Indent -1 puts the document on one line. WriteShaperBundle would indent it and give each of
  // the 600000 weights a line of its own.
  WriteText(dir.path() / "shaper_models.native.json", DumpJson(files.weights, -1));
  const std::string weights = (dir.path() / "shaper_models.native.json").string();
  ExpectNativeError([&] { ModelBundle::Load(dir.path()); },
                    {ErrorCode::Artifact, weights + " head weight column count is invalid", "/axes/0/layers/1/weight/0",
                     "artifact=" + weights});
}

// Numbers the reader must accept, and the float32 values they become,
// observed through axis 1, whose mode output 0 is 30 + inertia (bias +
// weight × feature).
struct AcceptedNumber {
  const char* name;
  // A plain number, or a RawJson placeholder where the exact decimal text matters.
  Json text;
  float expected;
};

void PrintTo(const AcceptedNumber& c, std::ostream* os) { *os << c.name; }

class WeightsAcceptedNumbers : public ::testing::TestWithParam<AcceptedNumber> {};

// The tested number replaces the bias of 30. With all features zero the inertia weight adds
// nothing, so mode output 0 of axis 1 is the converted bias itself.
TEST_P(WeightsAcceptedNumbers, BecomeTheNearestFloat) {
  ShaperBundleFiles files = HandCheckableShaperBundle();
  At(files.weights, "/axes/1/mode_head/bias/0") = GetParam().text;
  // The trailing zero leaves the value at 0.999999, so the check on this constant must go by value
  // and not by spelling. A plain double would be dumped without the zero, hence RawJson.
  At(files.weights, "/axes/0/order_head/clamp_max") = RawJson("0.9999990");
  TemporaryDirectory dir;
  WriteShaperBundle(dir.path(), files);
  const ModelBundle bundle = ModelBundle::Load(dir.path());
  ModelWorkspace workspace(bundle);
  const RowMajorMatrixXf features = RowMajorMatrixXf::Zero(2, 3);
  // EXPECT_EQ demands the identical float, so a result one step away from the nearest one fails.
  EXPECT_EQ(bundle.InferBatch(features, workspace).second(1, 0), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, WeightsAcceptedNumbers,
    ::testing::Values(AcceptedNumber{"Integer", 7, 7.0f}, AcceptedNumber{"NegativeInteger", -2, -2.0f},
                      AcceptedNumber{"RoundedToFloat", 0.1, 0.1f},
                      // Above FLT_MAX as a decimal, but it rounds to FLT_MAX.
                      AcceptedNumber{"LargestFloatAsWritten", RawJson("3.4028235e38"),
                                     std::numeric_limits<float>::max()},
                      AcceptedNumber{"NegativeLargestFloat", RawJson("-3.4028235e38"),
                                     -std::numeric_limits<float>::max()}),
    [](const ::testing::TestParamInfo<AcceptedNumber>& info) { return std::string(info.param.name); });

TEST(WeightsArtifact, PayloadFeatureMustCarryTheManifestsUnit) {
  // Both files name the payload feature; the artifact alone gives it the
  // inertia's unit.
  ShaperBundleFiles files = PayloadDomainShaperBundle();
  // Index 3 is payload_kg. The manifest still says "kg", because the weights hold their own copy
  // of the units. The list keeps its length and its string entries, so only the comparison with
  // the manifest can catch the change.
  files.weights["feature_units"][3] = "kg_m2";
  TemporaryDirectory dir;
  WriteShaperBundle(dir.path(), files);
  const std::string weights = (dir.path() / "shaper_models.native.json").string();
  // A unit mismatch is reported at /feature_names, the pointer that names, units and feature count
  // share, and without artifact context.
  ExpectNativeError([&] { ModelBundle::Load(dir.path()); },
                    {ErrorCode::Artifact, weights + " feature metadata disagrees with manifest", "/feature_names",
                     std::nullopt});
}

TEST(WeightsArtifact, MissingWeightsFileIsReportedWithItsPath) {
  TemporaryDirectory dir;
  // Only the manifest is written, so loading gets as far as the weights file that it names.
  WriteJson(dir.path() / "model_bundle.json", HandCheckableShaperBundle().manifest);
  const std::string weights = (dir.path() / "shaper_models.native.json").string();
  // The expected field is the bare file name, not a JSON pointer, as a file that does not exist
  // has no document to point into.
  ExpectNativeError([&] { ModelBundle::Load(dir.path()); },
                    {ErrorCode::NotFound, weights + " does not exist" + kRemediationHint, "shaper_models.native.json",
                     "artifact=" + weights});
}

}  // namespace
}  // namespace vantrel::testing
