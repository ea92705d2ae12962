// The strict reading of a shaper bundle's manifest: each rule, in its order,
// with the error class, message, JSON pointer and artifact context it
// reports. Every case mutates one valid base-joint bundle.

#include <gtest/gtest.h>

#include <functional>

#include "model_fixtures.h"
#include "remediation_hint.h"
#include "vantrel/control/model/model_bundle.h"

namespace vantrel::testing {
namespace {

using control::model::ModelBundle;
using native::ErrorCode;

// One broken rule and the error it must give. The rows also fix the order of the rules: where a
// case breaks two of them, the expected error is that of the rule checked first.
struct ManifestFailure {
  // Becomes the end of the test name, so it has to be unique in the table and made of letters and
  // digits.
  const char* name;
  // Receives the whole manifest by reference, so it can replace the root as well as single keys.
  std::function<void(Json&)> mutate;
  // Artifact means the manifest breaks a rule, Unsupported that a well-formed value is one the
  // loader does not handle. native_artifact_schema_version shows both: 0 is an Artifact error, 2
  // is Unsupported. An unknown feature name counts as Artifact.
  ErrorCode code;
  std::string suffix;  ///< message after the manifest path
  // JSON pointer to the value at fault. For list entries it ends in the index, so the second file
  // name is /artifact_filenames/1.
  std::string field;
  // Whether the message must also end with kRemediationHint. Because the whole message is
  // compared, a hint that turns up in a row without this flag fails as well. It is set for missing
  // keys, unknown keys and an unsupported calibration version.
  bool hint = false;
};

// Lets GoogleTest print a failing case by its name.
void PrintTo(const ManifestFailure& c, std::ostream* os) { *os << c.name; }

// Replaces the five keys that describe the features in one step. They are checked against each
// other, so changing only one could trip the length rule before the rule a case is about.
void SetFeatures(Json& m, const std::vector<std::string>& names, const std::vector<std::string>& units,
                 int base_joint_count, Json angles) {
  m["feature_names"] = names;
  m["feature_units"] = units;
  // Taken from the names alone. The caller has to pass as many units as names, or the case ends in
  // the error about disagreeing lengths.
  m["input_feature_count"] = names.size();
  m["base_joint_count"] = base_joint_count;
  // Needs one angle per base joint, and an empty array when the count is 0; otherwise the count
  // rule for reference angles is broken too.
  m["base_joint_reference_angles"] = std::move(angles);
}

class ManifestFailures : public ::testing::TestWithParam<ManifestFailure> {};

TEST_P(ManifestFailures, ReportedWithPointerAndManifestContext) {
  const ManifestFailure& c = GetParam();
  // A valid bundle with one axis. Its feature list has five entries starting with two base joints,
  // which is why rows that replace only feature_names give five names, and why two reference
  // angles are the right number.
  ShaperBundleFiles files = RandomShaperBundle({FeatureSpec::BaseJoint(), 1, {}, 7});
  // Only the manifest is changed, after the bundle was generated, so the weights stay valid and
  // cannot be the cause of the error.
  c.mutate(files.manifest);
  TemporaryDirectory dir;
  WriteShaperBundle(dir.path(), files);
  const std::string manifest = (dir.path() / "model_bundle.json").string();
  // The artifact part is the manifest's path in each row, also where the rule concerns the native
  // artifact's name or version.
  ExpectNativeError([&] { ModelBundle::Load(dir.path()); },
                    {c.code, manifest + c.suffix + (c.hint ? kRemediationHint : ""), c.field, "artifact=" + manifest});
}

// Has the form of a base-joint name, a j followed by digits and _rad, in 200005 characters. It
// must therefore be reported as a base joint outside the prefix and not as an unsupported feature.
const std::string kLongBaseName = "j" + std::string(200000, '7') + "_rad";

// Integers are read strictly: for num_axes the values 2.0, "2" and true are refused as not an
// integer, although the joint-controller reader accepts a fractional number. 2^64 - 1 is an
// integer but lies beyond the signed range, so it gets the same message as 0 and -3. Model type,
// file name and units are compared with their case, so Deg does not pass for deg.
INSTANTIATE_TEST_SUITE_P(
    EveryRule, ManifestFailures,
    ::testing::Values(
        ManifestFailure{"RootNotObject", [](Json& m) { m = Json::array({m}); }, ErrorCode::Artifact,
                        " root must be an object", "/"},
        ManifestFailure{"MissingKey", [](Json& m) { m.erase("num_axes"); }, ErrorCode::Artifact,
                        " is missing required field num_axes", "/num_axes", true},
        ManifestFailure{"MissingKeyFirstInByteOrderBeforeUnknown",
                        [](Json& m) {
                          // Two required keys go missing and an unknown one is added.
                          // base_joint_count sorts before output_sensor, so it is the one
                          // reported.
                          m.erase("output_sensor");
                          m.erase("base_joint_count");
                          // Sorts ahead of both missing keys, yet is not reported: missing keys
                          // are looked for before unknown ones.
                          m["aaa_extra"] = 1;
                        },
                        ErrorCode::Artifact, " is missing required field base_joint_count", "/base_joint_count", true},
        ManifestFailure{"UnknownKey", [](Json& m) { m["imu_to_tcp_rotation"] = 1; }, ErrorCode::Artifact,
                        " contains unknown field imu_to_tcp_rotation", "/imu_to_tcp_rotation", true},
        ManifestFailure{"SchemaVersion", [](Json& m) { m["schema_version"] = 2; }, ErrorCode::Unsupported,
                        " uses an unsupported schema version", "/schema_version"},
        ManifestFailure{"SchemaVersionLeavesArtifactVersionUnread",
                        [](Json& m) {
                          // The version of the manifest decides whether the rest can be read at
                          // all, so it has to be judged first.
                          m["schema_version"] = 2;
                          // On its own this string would be an Artifact error for a wrong type.
                          // Getting Unsupported instead proves that reading stopped at
                          // schema_version.
                          m["native_artifact_schema_version"] = "one";
                        },
                        ErrorCode::Unsupported, " uses an unsupported schema version", "/schema_version"},
        ManifestFailure{"ArtifactSchemaVersion", [](Json& m) { m["native_artifact_schema_version"] = 2; },
                        ErrorCode::Unsupported, " uses an unsupported schema version", "/schema_version"},
        ManifestFailure{"ArtifactSchemaVersionZero", [](Json& m) { m["native_artifact_schema_version"] = 0; },
                        ErrorCode::Artifact, " field native_artifact_schema_version must be positive",
                        "/native_artifact_schema_version"},
        ManifestFailure{"ModelTypeOfJointController", [](Json& m) { m["model_type"] = "joint_controller_tf_v1"; },
                        ErrorCode::Unsupported, " uses unsupported model type joint_controller_tf_v1", "/model_type"},
        ManifestFailure{"ModelTypeInOtherCase", [](Json& m) { m["model_type"] = "Shaper_nn_v1"; },
                        ErrorCode::Unsupported, " uses unsupported model type Shaper_nn_v1", "/model_type"},
        ManifestFailure{"ModelTypeEmpty", [](Json& m) { m["model_type"] = ""; }, ErrorCode::Artifact,
                        " field model_type must be a nonempty string", "/model_type"},
        ManifestFailure{"NumAxesZero", [](Json& m) { m["num_axes"] = 0; }, ErrorCode::Artifact,
                        " field num_axes must be positive", "/num_axes"},
        ManifestFailure{"NumAxesNegative", [](Json& m) { m["num_axes"] = -3; }, ErrorCode::Artifact,
                        " field num_axes must be positive", "/num_axes"},
        ManifestFailure{"NumAxesBeyondSignedRange", [](Json& m) { m["num_axes"] = 18446744073709551615ULL; },
                        ErrorCode::Artifact, " field num_axes must be positive", "/num_axes"},
        ManifestFailure{"NumAxesWrittenAsFloat", [](Json& m) { m["num_axes"] = 2.0; }, ErrorCode::Artifact,
                        " field num_axes must be an integer", "/num_axes"},
        ManifestFailure{"NumAxesAsString", [](Json& m) { m["num_axes"] = "2"; }, ErrorCode::Artifact,
                        " field num_axes must be an integer", "/num_axes"},
        ManifestFailure{"NumAxesAsBoolean", [](Json& m) { m["num_axes"] = true; }, ErrorCode::Artifact,
                        " field num_axes must be an integer", "/num_axes"},
        ManifestFailure{"OutputSensorEmpty", [](Json& m) { m["output_sensor"] = ""; }, ErrorCode::Artifact,
                        " field output_sensor must be a nonempty string", "/output_sensor"},
        ManifestFailure{"OutputSensorNumber", [](Json& m) { m["output_sensor"] = 5; }, ErrorCode::Artifact,
                        " field output_sensor must be a nonempty string", "/output_sensor"},
        ManifestFailure{"ArtifactFilenamesEmpty", [](Json& m) { m["artifact_filenames"] = Json::array(); },
                        ErrorCode::Artifact, " field artifact_filenames must be a nonempty string array",
                        "/artifact_filenames"},
        ManifestFailure{"ArtifactFilenamesString", [](Json& m) { m["artifact_filenames"] = "a.json"; },
                        ErrorCode::Artifact, " field artifact_filenames must be a nonempty string array",
                        "/artifact_filenames"},
        ManifestFailure{"ArtifactFilenamesEmptyEntry", [](Json& m) { m["artifact_filenames"] = {"a", ""}; },
                        ErrorCode::Artifact, " field artifact_filenames must contain nonempty strings",
                        "/artifact_filenames/1"},
        ManifestFailure{"ArtifactFilenamesNumberEntry", [](Json& m) { m["artifact_filenames"] = {"a", 3}; },
                        ErrorCode::Artifact, " field artifact_filenames must contain nonempty strings",
                        "/artifact_filenames/1"},
        ManifestFailure{"ArtifactFilenamesRepeated", [](Json& m) { m["artifact_filenames"] = {"a", "b", "a"}; },
                        ErrorCode::Artifact, " field artifact_filenames contains duplicate value a",
                        "/artifact_filenames/2"},
        ManifestFailure{"NativeArtifactWithDirectory",
                        [](Json& m) { m["native_artifact_filename"] = "./shaper_models.native.json"; },
                        ErrorCode::Unsupported, " selects an unsupported native artifact", "/native_artifact_filename"},
        ManifestFailure{"NativeArtifactInOtherCase",
                        [](Json& m) { m["native_artifact_filename"] = "Shaper_models.native.json"; },
                        ErrorCode::Unsupported, " selects an unsupported native artifact", "/native_artifact_filename"},
        ManifestFailure{"FeatureNamesRepeated",
                        [](Json& m) { m["feature_names"] = {"j0_rad", "j1_rad", "v_deg", "r_mm", "v_deg"}; },
                        ErrorCode::Artifact, " field feature_names contains duplicate value v_deg",
                        "/feature_names/4"},
        ManifestFailure{"FeatureNamesNotArray", [](Json& m) { m["feature_names"] = "v_deg"; }, ErrorCode::Artifact,
                        " field feature_names must be a nonempty string array", "/feature_names"},
        ManifestFailure{"FeatureUnitsEmpty", [](Json& m) { m["feature_units"] = Json::array(); },
                        ErrorCode::Artifact, " field feature_units must be a nonempty string array",
                        "/feature_units"},
        ManifestFailure{"InputFeatureCountZero", [](Json& m) { m["input_feature_count"] = 0; }, ErrorCode::Artifact,
                        " field input_feature_count must be positive", "/input_feature_count"},
        ManifestFailure{"InputFeatureCountDiffers", [](Json& m) { m["input_feature_count"] = 4; },
                        ErrorCode::Artifact, " feature metadata lengths disagree", "/feature_names"},
        ManifestFailure{"UnitCountDiffers", [](Json& m) { m["feature_units"].erase(4); }, ErrorCode::Artifact,
                        " feature metadata lengths disagree", "/feature_names"},
        ManifestFailure{"BaseJointCountFloat", [](Json& m) { m["base_joint_count"] = 1.0; }, ErrorCode::Artifact,
                        " field base_joint_count must be an integer", "/base_joint_count"},
        ManifestFailure{"BaseJointCountString", [](Json& m) { m["base_joint_count"] = "2"; }, ErrorCode::Artifact,
                        " field base_joint_count must be an integer", "/base_joint_count"},
        ManifestFailure{"BaseJointCountNegative", [](Json& m) { m["base_joint_count"] = -1; }, ErrorCode::Artifact,
                        " field base_joint_count must be nonnegative", "/base_joint_count"},
        ManifestFailure{"BaseJointCountBeyondSignedRange",
                        [](Json& m) { m["base_joint_count"] = 18446744073709551615ULL; }, ErrorCode::Artifact,
                        " field base_joint_count must be nonnegative", "/base_joint_count"},
        ManifestFailure{"BaseJointsOutOfOrder",
                        [](Json& m) { m["feature_names"] = {"j1_rad", "j0_rad", "v_deg", "r_mm", "inertia"}; },
                        ErrorCode::Artifact, " base-joint features must be a consecutive prefix", "/feature_names/0"},
        ManifestFailure{"BaseJointMissingFromPrefix",
                        [](Json& m) {
                          // The count promises j0_rad and j1_rad, but index 1 holds v_deg. The
                          // pointer gives the first position that differs from the expected
                          // sequence. The two angles agree with the count, so that rule is kept.
                          SetFeatures(m, {"j0_rad", "v_deg", "r_mm", "inertia"}, {"rad", "deg", "mm", "kg_m2"}, 2,
                                      {0.0, 0.0});
                        },
                        ErrorCode::Artifact, " base-joint features must be a consecutive prefix", "/feature_names/1"},
        ManifestFailure{"BaseJointWithLeadingZero",
                        [](Json& m) { m["feature_names"] = {"j00_rad", "j1_rad", "v_deg", "r_mm", "inertia"}; },
                        ErrorCode::Artifact, " base-joint features must be a consecutive prefix", "/feature_names/0"},
        ManifestFailure{"BaseJointCountBeyondNames",
                        [](Json& m) {
                          // The prefix is longer than the list: index 2 should hold j2_rad, but
                          // there are only two names. The loader has to report that position
                          // without reading past the end, so the pointer leads to an entry that
                          // does not exist.
                          SetFeatures(m, {"j0_rad", "j1_rad"}, {"rad", "rad"}, 3, {0.0, 0.0, 0.0});
                        },
                        ErrorCode::Artifact, " base-joint features must be a consecutive prefix", "/feature_names/2"},
        ManifestFailure{"BaseJointOutsidePrefix",
                        [](Json& m) {
                          // With a count of 0 there is no prefix, so a name in the form of a base
                          // joint is wrong wherever it stands. The index in the name, 3, plays no
                          // part; the pointer gives its place in the list, 1.
                          SetFeatures(m, {"v_deg", "j3_rad", "r_mm"}, {"deg", "rad", "mm"}, 0, Json::array());
                        },
                        ErrorCode::Artifact, " contains an out-of-prefix base feature", "/feature_names/1"},
        ManifestFailure{"BaseJointAfterPrefix",
                        [](Json& m) { m["feature_names"] = {"j0_rad", "j1_rad", "v_deg", "j2_rad", "inertia"}; },
                        ErrorCode::Artifact, " contains an out-of-prefix base feature", "/feature_names/3"},
        // A name of 200000 digits is matched without recursion per character.
        ManifestFailure{"VeryLongBaseJointName",
                        [](Json& m) { m["feature_names"] = {"j0_rad", "j1_rad", "v_deg", kLongBaseName, "inertia"}; },
                        ErrorCode::Artifact, " contains an out-of-prefix base feature", "/feature_names/3"},
        ManifestFailure{"ReferenceAnglesNotArray", [](Json& m) { m["base_joint_reference_angles"] = 0.25; },
                        ErrorCode::Artifact, " base reference-angle count disagrees", "/base_joint_reference_angles"},
        ManifestFailure{"ReferenceAngleMissing", [](Json& m) { m["base_joint_reference_angles"] = {0.25}; },
                        ErrorCode::Artifact, " base reference-angle count disagrees", "/base_joint_reference_angles"},
        ManifestFailure{"ReferenceAngleBoolean", [](Json& m) { m["base_joint_reference_angles"] = {0.1, true}; },
                        ErrorCode::Artifact, " base reference angles must be numeric",
                        "/base_joint_reference_angles/1"},
        ManifestFailure{"ReferenceAngleString", [](Json& m) { m["base_joint_reference_angles"] = {0.1, "0.2"}; },
                        ErrorCode::Artifact, " base reference angles must be numeric",
                        "/base_joint_reference_angles/1"},
        ManifestFailure{"CalibrationVersionZero", [](Json& m) { m["calibration_schema_version"] = 0; },
                        ErrorCode::Artifact, " field calibration_schema_version must be positive",
                        "/calibration_schema_version"},
        ManifestFailure{"CalibrationVersionFour", [](Json& m) { m["calibration_schema_version"] = 4; },
                        ErrorCode::Unsupported, " uses unsupported calibration schema version",
                        "/calibration_schema_version", true},
        ManifestFailure{"UnsupportedFeature",
                        [](Json& m) {
                          // The name is refused before its unit matters, so the pointer leads into
                          // feature_names and not feature_units.
                          SetFeatures(m, {"v_deg", "torque", "r_mm"}, {"deg", "Nm", "mm"}, 0, Json::array());
                        },
                        ErrorCode::Artifact, " unsupported feature torque", "/feature_names/1"},
        ManifestFailure{"UnitInOtherCase",
                        [](Json& m) { m["feature_units"] = {"rad", "rad", "Deg", "mm", "kg_m2"}; },
                        ErrorCode::Artifact, " feature unit does not match feature name", "/feature_units/2"},
        ManifestFailure{"PayloadInInertiaUnit",
                        [](Json& m) {
                          // Each feature name has one unit of its own. kg_m2 is right for inertia
                          // at index 1 but not for payload_kg at index 2, which takes kg, as an
                          // accepted bundle further down shows.
                          SetFeatures(m, {"j0_rad", "inertia", "payload_kg"}, {"rad", "kg_m2", "kg_m2"}, 1, {0.0});
                        },
                        ErrorCode::Artifact, " feature unit does not match feature name", "/feature_units/2"},
        ManifestFailure{"PayloadInGrams",
                        [](Json& m) { SetFeatures(m, {"payload_g"}, {"g"}, 0, Json::array()); },
                        ErrorCode::Artifact, " unsupported feature payload_g", "/feature_names/0"},
        ManifestFailure{"MassMatrixInKilograms",
                        [](Json& m) { SetFeatures(m, {"j0_rad", "m0_kg_m2"}, {"rad", "kg"}, 1, {0.0}); },
                        ErrorCode::Artifact, " feature unit does not match feature name", "/feature_units/1"},
        ManifestFailure{"GravityInMassMatrixUnit",
                        [](Json& m) { SetFeatures(m, {"m0_kg_m2", "g1_n_m"}, {"kg_m2", "kg_m2"}, 0, Json::array()); },
                        ErrorCode::Artifact, " feature unit does not match feature name", "/feature_units/1"},
        ManifestFailure{"GravityUnitInOtherCase",
                        [](Json& m) { SetFeatures(m, {"j0_rad", "g2_n_m"}, {"rad", "N_m"}, 1, {0.0}); },
                        ErrorCode::Artifact, " feature unit does not match feature name", "/feature_units/1"},
        // One spelling per joint, as for the base joints.
        ManifestFailure{"MassMatrixIndexWithLeadingZero",
                        [](Json& m) { SetFeatures(m, {"m01_kg_m2"}, {"kg_m2"}, 0, Json::array()); },
                        ErrorCode::Artifact, " unsupported feature m01_kg_m2", "/feature_names/0"},
        ManifestFailure{"MassMatrixWithoutIndex",
                        [](Json& m) { SetFeatures(m, {"j0_rad", "m_kg_m2"}, {"rad", "kg_m2"}, 1, {0.0}); },
                        ErrorCode::Artifact, " unsupported feature m_kg_m2", "/feature_names/1"},
        ManifestFailure{"GravityWithSignedIndex",
                        [](Json& m) { SetFeatures(m, {"g+1_n_m"}, {"n_m"}, 0, Json::array()); },
                        ErrorCode::Artifact, " unsupported feature g+1_n_m", "/feature_names/0"},
        ManifestFailure{"GravityInNewtonMetresSpelledOut",
                        [](Json& m) { SetFeatures(m, {"g1_nm"}, {"n_m"}, 0, Json::array()); },
                        ErrorCode::Artifact, " unsupported feature g1_nm", "/feature_names/0"},
        ManifestFailure{"UnitCheckedBeforeLaterName",
                        [](Json& m) {
                          // Two faults: v_deg has the wrong unit at index 0 and torque is unknown
                          // at index 1. The expected error is the unit, so names and units are
                          // checked together, feature by feature, and not all names first.
                          SetFeatures(m, {"v_deg", "torque"}, {"rad", "Nm"}, 0, Json::array());
                        },
                        ErrorCode::Artifact, " feature unit does not match feature name", "/feature_units/0"}),
    [](const ::testing::TestParamInfo<ManifestFailure>& info) { return std::string(info.param.name); });

// Manifests that must load: the weights are generated for the same features.
class ManifestAccepted : public ::testing::TestWithParam<FeatureSpec> {};

// Loads a manifest that keeps the rules and compares the schema with the feature specification
// that the bundle was generated from.
TEST_P(ManifestAccepted, SchemaIsTheManifests) {
  const FeatureSpec& features = GetParam();
  ShaperBundleFiles files = RandomShaperBundle({features, 2, {3}, 11});
  // An optional key whose content is not examined: a nested list of mixed types is accepted.
  files.manifest["metadata"] = {{"anything", {1, "two", nullptr}}};
  // Another optional key. Only this exact spelling is known; imu_to_tcp_rotation without the
  // ending is refused by the UnknownKey case above.
  files.manifest["imu_to_tcp_rotation_provenance"] = "hand-eye calibration";
  TemporaryDirectory dir;
  WriteShaperBundle(dir.path(), files);
  const ModelBundle bundle = ModelBundle::Load(dir.path());
  const auto& schema = bundle.feature_schema();
  // Matches the 2 passed to the generator above; the failure cases use a single axis.
  EXPECT_EQ(bundle.axis_count(), 2);
  EXPECT_EQ(schema.feature_names, features.names);
  EXPECT_EQ(schema.feature_units, features.units);
  // The schema stores a signed 64-bit count, so the size is converted to avoid comparing signed
  // with unsigned.
  EXPECT_EQ(schema.input_feature_count, static_cast<std::int64_t>(features.names.size()));
  EXPECT_EQ(schema.base_joint_count, features.base_joint_count);
  EXPECT_EQ(schema.base_joint_reference_angles, features.reference_angles);
  // Generated manifests use calibration version 2 when there are base joints and 1 when there are
  // none: the bundle with j0_rad and j1_rad gives 2, the one with inertia and v_deg gives 1.
  // Version 4 is refused above.
  EXPECT_EQ(schema.calibration_schema_version, features.base_joint_count > 0 ? 2 : 1);
  // Legacy means exactly the names of the legacy list. Having no base joints is not enough:
  // inertia with v_deg has none and is still not legacy.
  EXPECT_EQ(schema.is_legacy(), features.names == FeatureSpec::Legacy().names);
}

// The rows cover base joints alone, none at all, and base joints mixed with other features. The m
// and g features may come in any order and skip indices, as m0, g1, m10, g0 does. The index of
// twenty nines does not fit 64 bits, so a name must be accepted by its form and not by converting
// its number.
INSTANTIATE_TEST_SUITE_P(Features, ManifestAccepted,
                         ::testing::Values(FeatureSpec::Legacy(), FeatureSpec::BaseJoint(),
                                           FeatureSpec{{"j0_rad", "j1_rad"}, {"rad", "rad"}, 2, {1.5, -1.0}},
                                           FeatureSpec{{"inertia", "v_deg"}, {"kg_m2", "deg"}, 0, {}},
                                           FeatureSpec{{"j0_rad", "inertia", "payload_kg"}, {"rad", "kg_m2", "kg"}, 1,
                                                       {0.5}},
                                           FeatureSpec{{"j0_rad", "j1_rad", "m0_kg_m2", "g1_n_m", "m10_kg_m2", "g0_n_m",
                                                        "inertia"},
                                                       {"rad", "rad", "kg_m2", "n_m", "kg_m2", "n_m", "kg_m2"},
                                                       2,
                                                       {0.5, -1.0}},
                                           // Whether the robot has joint k is the runtime's question.
                                           FeatureSpec{{"m99999999999999999999_kg_m2", "g6_n_m"}, {"kg_m2", "n_m"}, 0,
                                                       {}}));

}  // namespace
}  // namespace vantrel::testing
