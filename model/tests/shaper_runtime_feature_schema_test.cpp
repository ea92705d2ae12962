// The lenient reading of a bundle's feature schema from its manifest alone,
// and the legacy schema it falls back to.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <stdexcept>

#include "model_fixtures.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/control/model/shaper_runtime_feature_schema.h"

namespace vantrel::testing {
namespace {

using control::model::LoadShaperRuntimeFeatureSchema;
using control::model::ShaperRuntimeFeatureSchema;
using native::ErrorCode;

// Builds an expected schema. The calibration version defaults to 1, the value the reader gives
// when a manifest states none, so only cases about the version need to pass it.
ShaperRuntimeFeatureSchema Schema(std::vector<std::string> names, std::vector<std::string> units,
                                  std::int64_t base_joint_count, std::vector<double> angles,
                                  std::int64_t calibration = 1) {
  ShaperRuntimeFeatureSchema schema;
  // The count must be taken before the next statement moves the names away.
  schema.input_feature_count = static_cast<std::int64_t>(names.size());
  schema.feature_names = std::move(names);
  schema.feature_units = std::move(units);
  schema.base_joint_count = base_joint_count;
  schema.base_joint_reference_angles = std::move(angles);
  schema.calibration_schema_version = calibration;
  return schema;
}

// Compares member by member, so a failure shows which member differs. A member added to the schema
// needs its own line here, or a difference in it goes unnoticed. The angles are compared exactly,
// without a tolerance.
void ExpectSchema(const ShaperRuntimeFeatureSchema& actual, const ShaperRuntimeFeatureSchema& expected) {
  EXPECT_EQ(actual.feature_names, expected.feature_names);
  EXPECT_EQ(actual.feature_units, expected.feature_units);
  EXPECT_EQ(actual.input_feature_count, expected.input_feature_count);
  EXPECT_EQ(actual.base_joint_count, expected.base_joint_count);
  EXPECT_EQ(actual.base_joint_reference_angles, expected.base_joint_reference_angles);
  EXPECT_EQ(actual.calibration_schema_version, expected.calibration_schema_version);
}

// Adds the shaper model type to a manifest, replacing one already present. The argument is a copy,
// so the caller's value stays as it was.
Json Shaper(Json members) {
  members["model_type"] = "shaper_nn_v1";
  return members;
}

// A manifest the reader accepts, and the schema it must yield, which is the legacy one where the
// manifest gives no usable names.
struct Lenient {
  const char* name;
  Json manifest;
  ShaperRuntimeFeatureSchema expected;
};

void PrintTo(const Lenient& c, std::ostream* os) { *os << c.name; }

class LenientSchema : public ::testing::TestWithParam<Lenient> {};

TEST_P(LenientSchema, ReadsWhatTheManifestStates) {
  TemporaryDirectory dir;
  // The loader is handed the directory and looks for this file name in it, so the name must match
  // exactly.
  WriteJson(dir.path() / "model_bundle.json", GetParam().manifest);
  ExpectSchema(LoadShaperRuntimeFeatureSchema(dir.path()), GetParam().expected);
}

// The fallback result, shared by the cases below. The last test of the file spells out its
// contents.
const ShaperRuntimeFeatureSchema kLegacy = ShaperRuntimeFeatureSchema::Legacy();

// List pieces are trimmed and blank ones dropped, so " ; ;\t;\r\n" leaves no names and gives the
// legacy schema, and three spaces among array names do not count against the units. The base joint
// count is the highest joint index plus one: j2_rad alone gives 3, with three zero angles. An
// input count of 1.9 is cut to 1 and so matches one name. For integer versions, 4294967297 is 2^32
// + 1 and keeps 1, while 2147483648 becomes -2147483648; floats are cut towards zero first, so
// 2147483647.9 still fits.
INSTANTIATE_TEST_SUITE_P(
    Manifests, LenientSchema,
    ::testing::Values(
        Lenient{"JointControllerBundle",
                {{"model_type", "joint_controller_tf_v1"}, {"feature_names", {"j0_rad", "v_deg"}}}, kLegacy},
        Lenient{"NoFeatureNames", Shaper({{"num_axes", 6}}), kLegacy},
        Lenient{"EmptyNameArray", Shaper({{"feature_names", Json::array()}}), kLegacy},
        Lenient{"EmptyNameString", Shaper({{"feature_names", ""}}), kLegacy},
        Lenient{"SeparatorsOnly", Shaper({{"feature_names", " ; ;\t;\r\n"}}), kLegacy},
        Lenient{"NamesAsNumber", Shaper({{"feature_names", 5}}), kLegacy},
        Lenient{"AnyOtherModelTypeIsRead", {{"model_type", "custom"}, {"feature_names", "v_deg"}},
                Schema({"v_deg"}, {"deg"}, 0, {})},
        Lenient{"SemicolonListWithDerivedUnits", Shaper({{"feature_names", "j0_rad; v_deg ;r_mm;inertia"}}),
                Schema({"j0_rad", "v_deg", "r_mm", "inertia"}, {"rad", "deg", "mm", "kg_m2"}, 1, {0.0})},
        Lenient{"PayloadUnitDerived", Shaper({{"feature_names", "j0_rad;inertia;payload_kg"}}),
                Schema({"j0_rad", "inertia", "payload_kg"}, {"rad", "kg_m2", "kg"}, 1, {0.0})},
        Lenient{"JointSpaceUnitsDerived", Shaper({{"feature_names", "j0_rad;m0_kg_m2;g3_n_m;m12_kg_m2"}}),
                Schema({"j0_rad", "m0_kg_m2", "g3_n_m", "m12_kg_m2"}, {"rad", "kg_m2", "n_m", "kg_m2"}, 1, {0.0})},
        // The lenient reading never holds a bundle's domain against it.
        Lenient{"DomainIsNotRead",
                Shaper({{"feature_names", {"payload_kg"}}, {"domain", {{"payload_kg", "anything"}, {"x", 1}}}}),
                Schema({"payload_kg"}, {"kg"}, 0, {})},
        Lenient{"GivenUnitsAreTakenAsTheyAre", Shaper({{"feature_names", {"v_deg", "foo"}}, {"feature_units", {"deg", "x"}}}),
                Schema({"v_deg", "foo"}, {"deg", "x"}, 0, {})},
        Lenient{"ArrayElementsAsCompactText",
                Shaper({{"feature_names", {"x", 3, "   ", {{"k", {1, nullptr}}}}}, {"feature_units", "a;b;c"}}),
                Schema({"x", "3", "{\"k\":[1,null]}"}, {"a", "b", "c"}, 0, {})},
        Lenient{"BaseJointsNeedNotLead", Shaper({{"feature_names", {"v_deg", "j2_rad"}}}),
                Schema({"v_deg", "j2_rad"}, {"deg", "rad"}, 3, {0.0, 0.0, 0.0})},
        Lenient{"LargerDeclaredBaseJointCount", Shaper({{"feature_names", {"j2_rad", "v_deg"}}, {"base_joint_count", 5}}),
                Schema({"j2_rad", "v_deg"}, {"rad", "deg"}, 5, {0, 0, 0, 0, 0})},
        Lenient{"AnglesAsSemicolonList",
                Shaper({{"feature_names", {"j0_rad", "j1_rad"}}, {"base_joint_reference_angles", " 0.5 ; -1.25 ;"}}),
                Schema({"j0_rad", "j1_rad"}, {"rad", "rad"}, 2, {0.5, -1.25})},
        Lenient{"AngleItemsReadUpToTheirNumber",
                Shaper({{"feature_names", {"j0_rad", "j1_rad"}}, {"base_joint_reference_angles", "0.5x;\t1"}}),
                Schema({"j0_rad", "j1_rad"}, {"rad", "rad"}, 2, {0.5, 1.0})},
        Lenient{"AnglesAsArray", Shaper({{"feature_names", {"j0_rad"}}, {"base_joint_reference_angles", {-2}}}),
                Schema({"j0_rad"}, {"rad"}, 1, {-2.0})},
        Lenient{"AnglesAsNumberLeaveZeros", Shaper({{"feature_names", {"j0_rad"}}, {"base_joint_reference_angles", 3}}),
                Schema({"j0_rad"}, {"rad"}, 1, {0.0})},
        Lenient{"AnglesAsObjectLeaveZeros",
                Shaper({{"feature_names", {"j0_rad"}}, {"base_joint_reference_angles", {{"j0", 1}}}}),
                Schema({"j0_rad"}, {"rad"}, 1, {0.0})},
        Lenient{"InputCountAsFloat", Shaper({{"feature_names", {"v_deg"}}, {"input_feature_count", 1.9}}),
                Schema({"v_deg"}, {"deg"}, 0, {})},
        Lenient{"CalibrationVersionUnchecked", Shaper({{"feature_names", {"v_deg"}}, {"calibration_schema_version", 7}}),
                Schema({"v_deg"}, {"deg"}, 0, {}, 7)},
        Lenient{"CalibrationVersionTruncated",
                Shaper({{"feature_names", {"v_deg"}}, {"calibration_schema_version", 2.9}}),
                Schema({"v_deg"}, {"deg"}, 0, {}, 2)},
        Lenient{"CalibrationVersionTrue", Shaper({{"feature_names", {"v_deg"}}, {"calibration_schema_version", true}}),
                Schema({"v_deg"}, {"deg"}, 0, {}, 1)},
        // Integers keep their low 32 bits, as a 32-bit reader stores them.
        Lenient{"CalibrationVersionNegative", Shaper({{"feature_names", {"v_deg"}}, {"calibration_schema_version", -1}}),
                Schema({"v_deg"}, {"deg"}, 0, {}, -1)},
        Lenient{"CalibrationVersionBeyond32Bits",
                Shaper({{"feature_names", {"v_deg"}}, {"calibration_schema_version", 4294967297LL}}),
                Schema({"v_deg"}, {"deg"}, 0, {}, 1)},
        Lenient{"CalibrationVersionAboveInt32Max",
                Shaper({{"feature_names", {"v_deg"}}, {"calibration_schema_version", 2147483648LL}}),
                Schema({"v_deg"}, {"deg"}, 0, {}, -2147483648LL)},
        Lenient{"CalibrationVersionBelowInt32Min",
                Shaper({{"feature_names", {"v_deg"}}, {"calibration_schema_version", -2147483649LL}}),
                Schema({"v_deg"}, {"deg"}, 0, {}, 2147483647)},
        Lenient{"CalibrationVersionLargestUnsigned",
                Shaper({{"feature_names", {"v_deg"}}, {"calibration_schema_version", 18446744073709551615ULL}}),
                Schema({"v_deg"}, {"deg"}, 0, {}, -1)},
        Lenient{"CalibrationVersionFloatAtInt32Max",
                Shaper({{"feature_names", {"v_deg"}}, {"calibration_schema_version", 2147483647.9}}),
                Schema({"v_deg"}, {"deg"}, 0, {}, 2147483647)},
        Lenient{"CalibrationVersionNegativeFloatTruncated",
                Shaper({{"feature_names", {"v_deg"}}, {"calibration_schema_version", -2147483648.7}}),
                Schema({"v_deg"}, {"deg"}, 0, {}, -2147483648LL)}),
    [](const ::testing::TestParamInfo<Lenient>& info) { return std::string(info.param.name); });

// A plain TEST, so it runs under the suite name LenientSchema, while the table above runs as
// Manifests/LenientSchema. A test filter has to name both to run them all.
TEST(LenientSchema, MissingManifestGivesTheLegacySchema) {
  TemporaryDirectory dir;
  ExpectSchema(LoadShaperRuntimeFeatureSchema(dir.path()), kLegacy);
  // The directory itself does not exist here, which must give the same result as a directory
  // without a manifest.
  ExpectSchema(LoadShaperRuntimeFeatureSchema(dir.path() / "absent"), kLegacy);
}

TEST(LenientSchema, ReadsTheSchemaOfAFullBundleAsTheStrictReaderDoes) {
  TemporaryDirectory dir;
  // The bundle is written from the same feature spec that the expected schema is built from, so
  // names, units and angles have one source.
  WriteShaperBundle(dir.path(), RandomShaperBundle({FeatureSpec::BaseJoint(), 2, {4}, 5}));
  const FeatureSpec spec = FeatureSpec::BaseJoint();
  // The version is passed as 2, which differs from the fallback value 1, so the check shows that
  // it was really read from the manifest.
  ExpectSchema(LoadShaperRuntimeFeatureSchema(dir.path()), Schema(spec.names, spec.units, 2, spec.reference_angles, 2));
}

// A manifest whose members have readable types but contradict each other or leave their allowed
// range.
struct Refused {
  const char* name;
  Json manifest;
  // Follows the manifest's path in the message, hence the leading space. The path lies in a
  // temporary directory and is known only while the test runs.
  std::string suffix;
  // The JSON pointer of the member held responsible. For a count that disagrees with the names,
  // this is the count and not the names, even where the manifest does not state the count.
  std::string field;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class InconsistentSchema : public ::testing::TestWithParam<Refused> {};

TEST_P(InconsistentSchema, IsAnArtifactErrorWithoutContext) {
  TemporaryDirectory dir;
  WriteJson(dir.path() / "model_bundle.json", GetParam().manifest);
  const std::string manifest = (dir.path() / "model_bundle.json").string();
  // No context is expected here, unlike for a manifest that cannot be read as an object at all,
  // where the context repeats the path.
  ExpectNativeError([&] { LoadShaperRuntimeFeatureSchema(dir.path()); },
                    {ErrorCode::Artifact, manifest + GetParam().suffix, GetParam().field, std::nullopt});
}

// Units are derived only if the manifest gives none, so foo is refused here but accepted above
// with a stated unit. A stated base joint count may exceed the derived one but not fall below it:
// j2_rad needs 3, so 2 is refused. "nan; 1" has the two angles its two joints need, so it is the
// value that fails and not the count. The float 2147483648.0 is one above the largest 32-bit
// integer and is refused, while the integer 2147483648 in the table above wraps.
INSTANTIATE_TEST_SUITE_P(
    Manifests, InconsistentSchema,
    ::testing::Values(
        Refused{"UnderivableUnit", Shaper({{"feature_names", {"v_deg", "foo"}}}), " unsupported feature foo",
                "/feature_names"},
        Refused{"MassMatrixIndexWithLeadingZero", Shaper({{"feature_names", {"m0_kg_m2", "m01_kg_m2"}}}),
                " unsupported feature m01_kg_m2", "/feature_names"},
        Refused{"GravityInOtherCase", Shaper({{"feature_names", {"G0_n_m"}}}), " unsupported feature G0_n_m",
                "/feature_names"},
        Refused{"UnitCount", Shaper({{"feature_names", {"v_deg", "r_mm"}}, {"feature_units", {"deg"}}}),
                " feature name/unit count differs", "/feature_units"},
        Refused{"InputCount", Shaper({{"feature_names", {"v_deg", "r_mm"}}, {"input_feature_count", 3}}),
                " input feature count differs", "/input_feature_count"},
        Refused{"InputCountBeyondInt64", Shaper({{"feature_names", {"v_deg"}}, {"input_feature_count", 1e300}}),
                " input feature count differs", "/input_feature_count"},
        Refused{"InputCountBeyondSignedRange",
                Shaper({{"feature_names", {"v_deg"}}, {"input_feature_count", 18446744073709551615ULL}}),
                " input feature count differs", "/input_feature_count"},
        Refused{"BaseJointCountBelowDerived", Shaper({{"feature_names", {"j2_rad", "v_deg"}}, {"base_joint_count", 2}}),
                " base joint count is inconsistent", "/base_joint_count"},
        Refused{"BaseJointCountNegative", Shaper({{"feature_names", {"v_deg"}}, {"base_joint_count", -1}}),
                " base joint count is inconsistent", "/base_joint_count"},
        // Absurd counts are refused before one zero angle is allocated each.
        Refused{"BaseJointCountAbsurd", Shaper({{"feature_names", {"v_deg"}}, {"base_joint_count", 1000000000}}),
                " base joint count is inconsistent", "/base_joint_count"},
        Refused{"BaseJointCountAbsurdFloat", Shaper({{"feature_names", {"v_deg"}}, {"base_joint_count", 1e300}}),
                " base joint count is inconsistent", "/base_joint_count"},
        // The index plus one does not fit 64 bits.
        Refused{"BaseJointIndexAtInt64Max", Shaper({{"feature_names", {"j9223372036854775807_rad"}}}),
                " base joint count is inconsistent", "/base_joint_count"},
        Refused{"BaseJointIndexBeyondInt64", Shaper({{"feature_names", {"j99999999999999999999_rad"}}}),
                " base joint count is inconsistent", "/base_joint_count"},
        Refused{"AngleCount", Shaper({{"feature_names", {"j0_rad", "j1_rad"}}, {"base_joint_reference_angles", {0.5}}}),
                " base reference angles are inconsistent", "/base_joint_reference_angles"},
        Refused{"AngleNaN", Shaper({{"feature_names", {"j0_rad", "j1_rad"}}, {"base_joint_reference_angles", "nan; 1"}}),
                " base reference angles are inconsistent", "/base_joint_reference_angles"},
        Refused{"AngleInfinite", Shaper({{"feature_names", {"j0_rad"}}, {"base_joint_reference_angles", "-inf"}}),
                " base reference angles are inconsistent", "/base_joint_reference_angles"},
        // No 32-bit integer holds these floats: converting them is undefined.
        Refused{"CalibrationVersionFloatAboveInt32",
                Shaper({{"feature_names", {"v_deg"}}, {"calibration_schema_version", 2147483648.0}}),
                " calibration schema version is out of range", "/calibration_schema_version"},
        Refused{"CalibrationVersionFloatBeyond32Bits",
                Shaper({{"feature_names", {"v_deg"}}, {"calibration_schema_version", -1e10}}),
                " calibration schema version is out of range", "/calibration_schema_version"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

TEST(LenientSchema, RootMustBeAnObject) {
  TemporaryDirectory dir;
  // Well-formed JSON with the wrong root type, so the parser accepts it and the reader's own root
  // check must refuse it.
  WriteJson(dir.path() / "model_bundle.json", Json::array({"v_deg"}));
  const std::string manifest = (dir.path() / "model_bundle.json").string();
  // The whole document is at fault, so the field is "/" and the context carries the path.
  ExpectNativeError([&] { LoadShaperRuntimeFeatureSchema(dir.path()); },
                    {ErrorCode::Artifact, manifest + " root must be an object", "/", "artifact=" + manifest});
}

TEST(LenientSchema, RepeatedKeysAreRefused) {
  TemporaryDirectory dir;
  // Written as raw text because a Json object holds a key only once and could not express the
  // repetition. The error is raised while parsing, before the missing model_type could matter.
  WriteText(dir.path() / "model_bundle.json", R"({"feature_names": ["v_deg"], "feature_names": ["r_mm"]})");
  const std::string manifest = (dir.path() / "model_bundle.json").string();
  ExpectNativeError([&] { LoadShaperRuntimeFeatureSchema(dir.path()); },
                    {ErrorCode::Artifact, manifest + " is not valid JSON: duplicate object key 'feature_names'", "/",
                     "artifact=" + manifest});
}

// Values of the wrong JSON type, and reference angle items that are not
// numbers, keep the JSON library's and the standard conversion's words, and
// say where: the file and the JSON pointer, also as the field.
struct WrongType {
  const char* name;
  Json manifest;
  // The message of the underlying exception, word for word. The JSON texts follow the library's
  // wording, and the bare "stod" is what libstdc++ reports, so changing either library can change
  // these expectations.
  std::string library_text;
  // Expected twice: inside the message and as the error's field.
  std::string pointer;
};

void PrintTo(const WrongType& c, std::ostream* os) { *os << c.name; }

class WrongTypes : public ::testing::TestWithParam<WrongType> {};

TEST_P(WrongTypes, AreArtifactErrorsNamingTheFileAndThePointer) {
  TemporaryDirectory dir;
  WriteJson(dir.path() / "model_bundle.json", GetParam().manifest);
  const std::string manifest = (dir.path() / "model_bundle.json").string();
  // For AngleText the full message is "stod (in <path>, at /base_joint_reference_angles)", where
  // <path> is the manifest's path.
  ExpectNativeError([&] { LoadShaperRuntimeFeatureSchema(dir.path()); },
                    {ErrorCode::Artifact,
                     GetParam().library_text + " (in " + manifest + ", at " + GetParam().pointer + ")",
                     GetParam().pointer, std::nullopt});
}

// Text is not converted to a number even where it would fit: the count "1" matches the single name
// and is still refused. An array element is located by its zero-based index, hence the trailing /1
// for the second angle, whereas items of a semicolon list share the pointer of the whole string.
// "abc" has no leading number and "1e999" exceeds the range of a double; both failures come from
// the same conversion. A boolean is refused as an angle, although the calibration version takes
// true as 1.
INSTANTIATE_TEST_SUITE_P(
    Values, WrongTypes,
    ::testing::Values(
        WrongType{"ModelTypeNumber", {{"model_type", 5}, {"feature_names", "v_deg"}},
                  "[json.exception.type_error.302] type must be string, but is number", "/model_type"},
        WrongType{"CountString", Shaper({{"feature_names", "v_deg"}, {"input_feature_count", "1"}}),
                  "[json.exception.type_error.302] type must be number, but is string", "/input_feature_count"},
        WrongType{"BaseCountString", Shaper({{"feature_names", "v_deg"}, {"base_joint_count", "0"}}),
                  "[json.exception.type_error.302] type must be number, but is string", "/base_joint_count"},
        WrongType{"AngleBoolean",
                  Shaper({{"feature_names", "j0_rad;j1_rad"}, {"base_joint_reference_angles", {0.5, true}}}),
                  "[json.exception.type_error.302] type must be number, but is boolean",
                  "/base_joint_reference_angles/1"},
        WrongType{"AngleText", Shaper({{"feature_names", "j0_rad"}, {"base_joint_reference_angles", "abc"}}), "stod",
                  "/base_joint_reference_angles"},
        WrongType{"AngleOverflow", Shaper({{"feature_names", "j0_rad"}, {"base_joint_reference_angles", "1e999"}}),
                  "stod", "/base_joint_reference_angles"},
        WrongType{"CalibrationVersionString", Shaper({{"feature_names", "v_deg"}, {"calibration_schema_version", "2"}}),
                  "[json.exception.type_error.302] type must be number, but is string",
                  "/calibration_schema_version"}),
    [](const ::testing::TestParamInfo<WrongType>& info) { return std::string(info.param.name); });

// Names taken from non-string array elements are their compact JSON text,
// also for a value nested far deeper than the stack would allow recursion.
TEST(LenientSchema, NonStringNamesAreTheirCompactJsonText) {
  // Mixes arrays, objects, null, a boolean, a string and negative and fractional numbers, so that
  // each kind of JSON value passes through the conversion to text.
  const Json nested = Json::parse(R"([["a", [1.5, {"k": null, "b": true}]], -0.25, {}])");
  // The second name is 500000 opening brackets followed by as many closing ones, a single value of
  // arrays within arrays. Code that calls itself once per level would exhaust the stack on it.
  constexpr int kDepth = 500000;
  TemporaryDirectory dir;
  // Units are stated, one for each name, because none can be derived from names like these and the
  // reader would refuse the manifest.
  WriteJson(dir.path() / "model_bundle.json",
            Shaper({{"feature_names", {nested, RawJson(std::string(kDepth, '[') + std::string(kDepth, ']'))}},
                    {"feature_units", "a;b"}}));
  const ShaperRuntimeFeatureSchema schema = LoadShaperRuntimeFeatureSchema(dir.path());
  // Stops the test on a wrong count, since the lines below index both names.
  ASSERT_EQ(schema.feature_names.size(), 2u);
  // Calling dump() without an indent gives the compact form, with no spaces or line breaks between
  // tokens.
  EXPECT_EQ(schema.feature_names[0], nested.dump());
  EXPECT_EQ(schema.feature_names[1], std::string(kDepth, '[') + std::string(kDepth, ']'));
}

TEST(ShaperRuntimeFeatureSchema, LegacyTestLooksAtTheNamesOnly) {
  EXPECT_TRUE(kLegacy.is_legacy());
  // The units, the base joint count and the angles all differ from the legacy schema, yet the
  // names alone decide.
  EXPECT_TRUE(Schema({"v_deg", "r_mm", "inertia"}, {"rad", "rad", "rad"}, 4, {}).is_legacy());
  // The same three names in another order are not legacy: the order counts as well as the set.
  EXPECT_FALSE(Schema({"r_mm", "v_deg", "inertia"}, {"mm", "deg", "kg_m2"}, 0, {}).is_legacy());
  // The legacy names after a leading joint are not legacy either, so the list must match as a
  // whole and not just at its end.
  EXPECT_FALSE(Schema({"j0_rad", "v_deg", "r_mm", "inertia"}, {"rad", "deg", "mm", "kg_m2"}, 1, {0}).is_legacy());
  // Pins the fallback to literal values. The table compares against Legacy() itself and would not
  // notice a change in it.
  ExpectSchema(kLegacy, Schema({"v_deg", "r_mm", "inertia"}, {"deg", "mm", "kg_m2"}, 0, {}, 1));
}

}  // namespace
}  // namespace vantrel::testing
