// Reading a joint-controller bundle: where the artifact is, what is stored,
// and the JSON library's own errors for a file of the wrong structure.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <functional>

#include "model_fixtures.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/control/model/joint_controller_model.h"

namespace vantrel::testing {
namespace {

using control::model::JointControllerModel;
using control::model::ModelType;
using native::ErrorCode;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Writes the artifact with no manifest, so loading goes through the default file name. The
// directory object goes out of scope on return, so callers check only what the model itself holds.
JointControllerModel LoadArtifact(const Json& artifact) {
  TemporaryDirectory dir;
  WriteJointControllerBundle(dir.path(), artifact, std::nullopt);
  return JointControllerModel::Load(dir.path());
}

TEST(JointControllerModel, StoresEveryValueOfTheArtifact) {
  const Json artifact = JointControllerArtifact(3);
  TemporaryDirectory dir;
  // The manifest names the default file, so this is the path with a manifest present;
  // ArtifactAloneLoads covers the one without.
  WriteJointControllerBundle(dir.path(), artifact, JointControllerManifest(3, "joint_controller_models.json"));
  const JointControllerModel model = JointControllerModel::Load(dir.path());
  EXPECT_EQ(model.schema_version, 1);
  EXPECT_EQ(model.model_type, ModelType::JOINT_CONTROLLER);
  EXPECT_EQ(model.num_axes, 3);
  EXPECT_EQ(model.output_sensor, "joint_encoder");
  // The loop indexes the axes up to 2, so a wrong count has to end the test here.
  ASSERT_EQ(model.axes.size(), 3u);
  for (std::size_t a = 0; a < 3; ++a) {
    const Json& expected = artifact["axes"][a];
    const auto& axis = model.axes[a];
    EXPECT_EQ(axis.axis, expected["axis"].get<std::int64_t>());
    EXPECT_EQ(axis.selected_pose, expected["selected_pose"].get<std::int64_t>());
    EXPECT_EQ(axis.numerator, expected["numerator"].get<std::vector<double>>());
    EXPECT_EQ(axis.denominator, expected["denominator"].get<std::vector<double>>());
    // Fatal for the same reason: the next lines read index 1.
    ASSERT_EQ(axis.poles.size(), 2u);
    // Compared exactly, without a tolerance: a double must survive being written as JSON text and
    // parsed again.
    EXPECT_EQ(axis.poles[1].real, expected["poles"][1]["real"].get<double>());
    EXPECT_EQ(axis.poles[1].imag, expected["poles"][1]["imag"].get<double>());
    EXPECT_EQ(axis.natural_frequency_rad_s, expected["natural_frequency_rad_s"].get<double>());
    EXPECT_EQ(axis.natural_frequency_hz, expected["natural_frequency_hz"].get<double>());
    EXPECT_EQ(axis.damping_ratio, expected["damping_ratio"].get<double>());
    EXPECT_EQ(axis.measured_frequency_min_hz, expected["measured_frequency_min_hz"].get<double>());
    EXPECT_EQ(axis.measured_frequency_max_hz, expected["measured_frequency_max_hz"].get<double>());
  }
}

TEST(JointControllerModel, ArtifactAloneLoads) {
  EXPECT_EQ(LoadArtifact(JointControllerArtifact(2)).axes.size(), 2u);
}

// Which file the manifest's artifact_filenames selects: the artifact in
// custom.json has 4 axes, the default one 2.
struct ArtifactChoice {
  const char* name;
  // Builds the value of artifact_filenames. It receives the bundle directory because one row has
  // to create a folder there first.
  std::function<Json(const std::filesystem::path& directory)> filenames;
  // Expected axis count, which tells which file was opened: 4 for custom.json, 2 for the default
  // one.
  std::size_t axes;
};

// GoogleTest finds this through the namespace of the type and prints the case name; the struct
// holds a std::function, which has no readable form of its own.
void PrintTo(const ArtifactChoice& c, std::ostream* os) { *os << c.name; }

class ArtifactLocation : public ::testing::TestWithParam<ArtifactChoice> {};

TEST_P(ArtifactLocation, FollowsTheFirstNamedFile) {
  TemporaryDirectory dir;
  // The name given here does not matter, since the next line replaces the whole list.
  Json manifest = JointControllerManifest(2, "unused");
  manifest["artifact_filenames"] = GetParam().filenames(dir.path());
  WriteJointControllerBundle(dir.path(), JointControllerArtifact(2), manifest);
  // Written for each row, also those expecting 2 axes, so that a fallback to the default is a
  // choice between two files that both exist.
  WriteJson(dir.path() / "custom.json", JointControllerArtifact(4));
  EXPECT_EQ(JointControllerModel::Load(dir.path()).axes.size(), GetParam().axes);
}

INSTANTIATE_TEST_SUITE_P(
    Manifests, ArtifactLocation,
    ::testing::Values(
        ArtifactChoice{"Relative", [](const auto&) { return Json{"custom.json", "joint_controller_models.json"}; }, 4},
        ArtifactChoice{"ThroughASubfolder",
                       [](const auto& dir) {
                         // On POSIX systems sub/../custom.json can be opened only if sub exists.
                         // The path steps out of sub again but stays inside the bundle, so it is
                         // accepted.
                         std::filesystem::create_directory(dir / "sub");
                         // Braces make a list with one entry. The parentheses in
                         // StringInsteadOfList make a bare string, which is not taken as a file
                         // name, so that row falls back to the default artifact.
                         return Json{"sub/../custom.json"};
                       },
                       4},
        ArtifactChoice{"EmptyList", [](const auto&) { return Json::array(); }, 2},
        ArtifactChoice{"StringInsteadOfList", [](const auto&) { return Json("custom.json"); }, 2},
        ArtifactChoice{"Null", [](const auto&) { return Json(); }, 2}),
    [](const ::testing::TestParamInfo<ArtifactChoice>& info) { return std::string(info.param.name); });

// A bundle is exchanged data: every file name it lists must lead into its
// folder, the one opened and the rest alike.
struct OutsideEntry {
  const char* name;
  // Index in artifact_filenames that receives the entry. At 1 the valid name stays in front, which
  // shows that an entry is checked even when it is not the one to be opened.
  std::size_t position;
  std::string entry;
  // Must match the loader's wording exactly, since it becomes the end of the expected message.
  std::string refusal;  // after the quoted entry
};

void PrintTo(const OutsideEntry& c, std::ostream* os) { *os << c.name; }

class ArtifactOutsideTheBundle : public ::testing::TestWithParam<OutsideEntry> {};

TEST_P(ArtifactOutsideTheBundle, IsRefusedNamingTheEntry) {
  const OutsideEntry& c = GetParam();
  TemporaryDirectory dir;
  // The bundle sits one level down, so that ../outside-artifact.json still lands in this test's
  // own temporary directory.
  const std::filesystem::path bundle = dir.path() / "bundle";
  Json manifest = JointControllerManifest(2, "joint_controller_models.json");
  At(manifest, "/artifact_filenames")[c.position] = c.entry;
  WriteJointControllerBundle(bundle, JointControllerArtifact(2), manifest);
  // A valid artifact really exists at the outside path. The refusal therefore has to come from
  // where the file is, not from a missing or malformed file.
  WriteJson(dir.path() / "outside-artifact.json", JointControllerArtifact(2));
  const std::string path = (bundle / "model_bundle.json").string();
  // Position 1 gives /artifact_filenames/1, which appears in the message and again as the error's
  // field.
  const std::string pointer = "/artifact_filenames/" + std::to_string(c.position);
  ExpectNativeError([&] { JointControllerModel::Load(bundle); },
                    {ErrorCode::Artifact,
                     path + " field " + pointer + " must name a file inside the bundle directory: '" + c.entry + "' " +
                         c.refusal,
                     pointer, "artifact=" + path});
}

// Parent and SecondEntry use the same entry at index 0 and index 1. The name of 804 characters
// exceeds the 255-byte limit of common file systems, so resolving it fails and the system's own
// error text ends the message.
INSTANTIATE_TEST_SUITE_P(
    Entries, ArtifactOutsideTheBundle,
    ::testing::Values(
        OutsideEntry{"Parent", 0, "../outside-artifact.json", "resolves outside the bundle directory"},
        OutsideEntry{"Absolute", 0, "/etc/hostname", "is an absolute path"},
        OutsideEntry{"SecondEntry", 1, "../outside-artifact.json", "resolves outside the bundle directory"},
        OutsideEntry{"NameTooLong", 0, std::string(804, 'a'), "cannot be resolved: File name too long"}),
    [](const ::testing::TestParamInfo<OutsideEntry>& info) { return std::string(info.param.name); });

TEST(JointControllerModel, ManifestOfAnotherModelTypeIsUnsupported) {
  TemporaryDirectory dir;
  Json manifest = JointControllerManifest(2, "joint_controller_models.json");
  // The artifact beside it stays a valid joint-controller one, so the manifest's type alone causes
  // the refusal.
  manifest["model_type"] = "shaper_nn_v1";
  WriteJointControllerBundle(dir.path(), JointControllerArtifact(2), manifest);
  const std::string path = (dir.path() / "model_bundle.json").string();
  // The last part is empty: this error carries no artifact context, and the manifest's path
  // appears only in the message.
  ExpectNativeError([&] { JointControllerModel::Load(dir.path()); },
                    {ErrorCode::Unsupported, path + " uses unsupported model type shaper_nn_v1", "/model_type",
                     std::nullopt});
}

TEST(JointControllerModel, MissingArtifactIsNamedWithoutRemediation) {
  TemporaryDirectory dir;
  const std::string default_path = (dir.path() / "joint_controller_models.json").string();
  // The directory is still empty, so the loader looks for the default name. For a missing file the
  // field holds the file name, not a JSON pointer.
  ExpectNativeError([&] { JointControllerModel::Load(dir.path()); },
                    {ErrorCode::NotFound, default_path + " does not exist", "joint_controller_models.json",
                     "artifact=" + default_path});
  // Adding only a manifest moves the lookup from the default name to named.json, and the error has
  // to follow it.
  WriteJson(dir.path() / "model_bundle.json", JointControllerManifest(2, "named.json"));
  const std::string named_path = (dir.path() / "named.json").string();
  ExpectNativeError([&] { JointControllerModel::Load(dir.path()); },
                    {ErrorCode::NotFound, named_path + " does not exist", "named.json", "artifact=" + named_path});
}

// Nothing is checked beyond JSON types: counts, numbering and the artifact's
// model type are stored as written.
struct Stored {
  const char* name;
  // Edits a valid two-axis artifact before it is written, so each row differs from a loadable file
  // only in what it sets.
  std::function<void(Json&)> mutate;
  // Runs on the loaded model. A load that throws fails the test before this is reached.
  std::function<void(const JointControllerModel&)> check;
};

void PrintTo(const Stored& c, std::ostream* os) { *os << c.name; }

class StoredAsWritten : public ::testing::TestWithParam<Stored> {};

TEST_P(StoredAsWritten, Loads) {
  Json artifact = JointControllerArtifact(2);
  GetParam().mutate(artifact);
  GetParam().check(LoadArtifact(artifact));
}

// FractionalAxisTruncated shows the conversion of a float to an integer field: 2.7 is stored as 2,
// cut off and not rounded to 3. ShaperModelType loads because the type inside the artifact is only
// converted, whereas the same value in a manifest is refused.
INSTANTIATE_TEST_SUITE_P(
    Artifacts, StoredAsWritten,
    ::testing::Values(
        Stored{"NoAxes", [](Json& a) { a["axes"] = Json::array(); },
               [](const JointControllerModel& m) {
                 EXPECT_TRUE(m.axes.empty());
                 // The declared count stays at 2 although the list is empty; neither value is
                 // derived from the other.
                 EXPECT_EQ(m.num_axes, 2);
               }},
        Stored{"NullAxes", [](Json& a) { a["axes"] = nullptr; },
               [](const JointControllerModel& m) { EXPECT_TRUE(m.axes.empty()); }},
        Stored{"MoreAxesDeclared", [](Json& a) { a["num_axes"] = 6; },
               [](const JointControllerModel& m) {
                 EXPECT_EQ(m.num_axes, 6);
                 // Code that walks the axes has to use the size of the list: here num_axes says 6
                 // while only 2 entries exist.
                 EXPECT_EQ(m.axes.size(), 2u);
               }},
        Stored{"FractionalAxisTruncated", [](Json& a) { At(a, "/axes/1/axis") = 2.7; },
               [](const JointControllerModel& m) { EXPECT_EQ(m.axes[1].axis, 2); }},
        Stored{"NegativeNumbers", [](Json& a) { At(a, "/axes/0/damping_ratio") = -0.5; },
               [](const JointControllerModel& m) { EXPECT_EQ(m.axes[0].damping_ratio, -0.5); }},
        Stored{"EmptyCoefficientLists",
               [](Json& a) {
                 At(a, "/axes/0/numerator") = Json::array();
                 At(a, "/axes/0/poles") = Json::array();
               },
               [](const JointControllerModel& m) {
                 EXPECT_TRUE(m.axes[0].numerator.empty());
                 EXPECT_TRUE(m.axes[0].poles.empty());
               }},
        Stored{"ShaperModelType", [](Json& a) { a["model_type"] = "shaper_nn_v1"; },
               [](const JointControllerModel& m) { EXPECT_EQ(m.model_type, ModelType::SHAPER); }},
        Stored{"UnknownKeysIgnored", [](Json& a) { a["calibrated_on"] = {{"robot", "ur5"}}; },
               [](const JointControllerModel& m) { EXPECT_EQ(m.axes.size(), 2u); }}),
    [](const ::testing::TestParamInfo<Stored>& info) { return std::string(info.param.name); });

// The files are written as raw text because a Json object cannot hold the same key twice.
TEST(JointControllerModel, RepeatedKeysKeepTheirLastValue) {
  TemporaryDirectory dir;
  WriteText(dir.path() / "joint_controller_models.json",
            R"({"schema_version": 1, "model_type": "joint_controller_tf_v1", "num_axes": 1, "num_axes": 9,
                "output_sensor": "a", "output_sensor": "b", "axes": []})");
  // The first model_type would be refused as unsupported, so the load succeeds only if the last
  // one counts here too.
  WriteText(dir.path() / "model_bundle.json",
            R"({"model_type": "shaper_nn_v1", "model_type": "joint_controller_tf_v1"})");
  const JointControllerModel model = JointControllerModel::Load(dir.path());
  EXPECT_EQ(model.num_axes, 9);
  EXPECT_EQ(model.output_sensor, "b");
}

// Every structure error names the file and the JSON pointer of the value at
// fault, as an artifact error whose field is that pointer.
struct StructureError {
  const char* name;
  // Takes the whole artifact by reference, so a case can replace the root itself, as RootAsArray
  // does.
  std::function<void(Json&)> mutate;
  // Starts with a space, because the path is put directly in front of it.
  std::string message;  // after the artifact's path
  // Expected JSON pointer. For a missing key it names the place where the key should have been,
  // and for a wrong root it is a single slash.
  std::string field;
};

class JointControllerStructure : public ::testing::TestWithParam<StructureError> {};

TEST_P(JointControllerStructure, ErrorNamesTheFileAndTheField) {
  Json artifact = JointControllerArtifact(2);
  GetParam().mutate(artifact);
  TemporaryDirectory dir;
  WriteJointControllerBundle(dir.path(), artifact, std::nullopt);
  const std::string path = (dir.path() / "joint_controller_models.json").string();
  ExpectNativeError([&] { JointControllerModel::Load(dir.path()); },
                    {ErrorCode::Artifact, path + GetParam().message, GetParam().field, "artifact=" + path});
}

// AxesAsNumber expects /axes/0 and not /axes: a plain number is walked as if it were a list with
// one element, and that element is not an object. A null is walked as an empty list instead, which
// is why NullAxes loads in the suite above.
INSTANTIATE_TEST_SUITE_P(
    Cases, JointControllerStructure,
    ::testing::Values(
        StructureError{"MissingKey", [](Json& a) { At(a, "/axes/1").erase("damping_ratio"); },
                       " is missing required field /axes/1/damping_ratio", "/axes/1/damping_ratio"},
        StructureError{"BooleanNumber", [](Json& a) { At(a, "/axes/0/damping_ratio") = true; },
                       " field /axes/0/damping_ratio must be a number, but is boolean.", "/axes/0/damping_ratio"},
        StructureError{"PoleAsArray", [](Json& a) { At(a, "/axes/0/poles/0") = {-1.0, 2.0}; },
                       " field /axes/0/poles/0 must be an object, but is array.", "/axes/0/poles/0"},
        StructureError{"NumeratorAsObject", [](Json& a) { At(a, "/axes/0/numerator") = {{"b0", 1.0}}; },
                       " field /axes/0/numerator must be an array of numbers, but is object.", "/axes/0/numerator"},
        StructureError{"StringCoefficient", [](Json& a) { At(a, "/axes/1/denominator/2") = "1"; },
                       " field /axes/1/denominator/2 must be a number, but is string.", "/axes/1/denominator/2"},
        StructureError{"SensorAsNumber", [](Json& a) { a["output_sensor"] = 3; },
                       " field /output_sensor must be a string, but is number.", "/output_sensor"},
        StructureError{"AxesAsNumber", [](Json& a) { a["axes"] = 5; },
                       " field /axes/0 must be an object, but is number.", "/axes/0"},
        StructureError{"IntegerAsString", [](Json& a) { At(a, "/axes/1/axis") = "1"; },
                       " field /axes/1/axis must be a number, but is string.", "/axes/1/axis"},
        StructureError{"RootAsArray", [](Json& a) { a = Json::array(); }, " root must be an object", "/"}),
    [](const ::testing::TestParamInfo<StructureError>& info) { return std::string(info.param.name); });

TEST(JointControllerModel, ManifestStructureErrorsNameTheManifestAndTheField) {
  TemporaryDirectory dir;
  Json manifest = JointControllerManifest(2, "x");
  // A list holding one number. The artifact is valid, so the error has to carry the manifest's
  // path.
  manifest["artifact_filenames"] = {5};
  WriteJointControllerBundle(dir.path(), JointControllerArtifact(2), manifest);
  const std::string path = (dir.path() / "model_bundle.json").string();
  ExpectNativeError([&] { JointControllerModel::Load(dir.path()); },
                    {ErrorCode::Artifact, path + " field /artifact_filenames/0 must be a string, but is number.",
                     "/artifact_filenames/0", "artifact=" + path});
  // Built afresh, so that the bad file list from the first half is gone and model_type is the only
  // fault left.
  manifest = JointControllerManifest(2, "x");
  manifest["model_type"] = 7;
  WriteJointControllerBundle(dir.path(), JointControllerArtifact(2), manifest);
  // The message gives the bare key model_type while the field gives the pointer /model_type; both
  // spellings are compared exactly.
  ExpectNativeError([&] { JointControllerModel::Load(dir.path()); },
                    {ErrorCode::Artifact, path + " field model_type must be a string, but is number.",
                     "/model_type", "artifact=" + path});
}

TEST(JointControllerModel, UnknownArtifactModelTypeIsAnInvalidArgumentNamingTheFileAndKey) {
  Json artifact = JointControllerArtifact(1);
  // Only a string that matches no known type ends here; shaper_nn_v1 in the same place loads.
  artifact["model_type"] = "joint_controller_tf_v2";
  TemporaryDirectory dir;
  WriteJointControllerBundle(dir.path(), artifact, std::nullopt);
  const std::string path = (dir.path() / "joint_controller_models.json").string();
  // InvalidArgumentError has no artifact slot, so the file can be named only inside the message
  // and the last part is empty.
  ExpectNativeError([&] { JointControllerModel::Load(dir.path()); },
                    {ErrorCode::InvalidArgument,
                     "'joint_controller_tf_v2' is not a valid ModelType (in " + path + ", at /model_type)", "/model_type",
                     std::nullopt});
}

// Integers are range-checked before narrowing: a value beyond 64 bits is
// refused, not converted.
TEST(JointControllerModel, IntegersBeyondSixtyFourBitsAreRefused) {
  // Two of the pointers lead into an axis and two to the top level, so the range rule is tried at
  // both depths.
  for (const char* pointer : {"/axes/1/axis", "/schema_version", "/axes/0/selected_pose", "/num_axes"}) {
    SCOPED_TRACE(pointer);
    // Rebuilt in each pass, so that only one value is out of range at a time.
    Json artifact = JointControllerArtifact(2);
    // Only /num_axes has an n after its slash. It gets 2^64 - 1, an integer above the signed
    // maximum; the others get -1e19, a float below the signed minimum of about -9.2e18. Both ends
    // of the range are covered this way.
    At(artifact, pointer) = pointer[1] == 'n' ? Json(18446744073709551615ULL) : Json(-1e19);
    TemporaryDirectory dir;
    WriteJointControllerBundle(dir.path(), artifact, std::nullopt);
    const std::string path = (dir.path() / "joint_controller_models.json").string();
    // Takes the text after the last slash, since the message uses the bare key: /axes/1/axis gives
    // axis. The field still holds the full pointer.
    const std::string key = std::string(pointer).substr(std::string(pointer).rfind('/') + 1);
    ExpectNativeError([&] { JointControllerModel::Load(dir.path()); },
                      {ErrorCode::Artifact, path + " field " + key + " must fit a 64-bit integer", pointer,
                       "artifact=" + path});
  }
}

}  // namespace
}  // namespace vantrel::testing
