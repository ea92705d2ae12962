// Joint-controller bundles: one broken bundle per failure, the readers' rules
// and the matching of requested axes to bundle records.

#include "vantrel/joint_tracker/detail/joint_controller_bundle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

#include "model_fixtures.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/temporary_directory.h"

namespace vantrel::joint_tracker {
namespace {

namespace fs = std::filesystem;
using vantrel::testing::At;
using vantrel::testing::ExpectStdError;
using vantrel::testing::JointControllerArtifact;
using vantrel::testing::JointControllerManifest;
using vantrel::testing::Json;
using vantrel::testing::RawJson;
using vantrel::testing::TemporaryDirectory;
using vantrel::testing::WriteJointControllerBundle;
using vantrel::testing::WriteText;

// Writes joint-controller bundles into temporary directories, loads them and checks either the
// loaded values or the type and text of the error. The table-driven part starts each case from
// this valid three-axis bundle, lets the case spoil it, writes it out and expects the load to fail
// with the case's message. The later tests build their files step by step, for conditions such as
// symbolic links, huge files or a directory in place of a file, and then cover how requested axes
// are matched to the records.
struct Bundle {
  Json artifact = JointControllerArtifact(3);
  // Empty means that no manifest is written; the loader accepts such a bundle and reads the
  // artifact under its default name.
  std::optional<Json> manifest = JointControllerManifest(3, "joint_controller_models.json");
};

// One row of the failure table. The row holds only its difference from a valid bundle, the axes to
// request and the error to expect, so a new failure needs a new row and no new test body.
struct BundleFailure {
  const char* name;
  std::function<void(Bundle&)> spoil;
  std::vector<std::int32_t> requested;
  bool invalid_argument;  // else std::runtime_error
  // "{manifest}", "{artifact}" and "{dir}" stand for the paths.
  std::string message;
};

// googletest prints a parameter through this operator and would otherwise dump the bytes of the
// struct. It must stay in the namespace of BundleFailure to be found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& out, const BundleFailure& c) { return out << c.name; }

// The temporary directory is known only when a test runs, so the table holds placeholders that are
// filled in here. For a bundle in /tmp/x, "{dir}/absent.json" becomes "/tmp/x/absent.json".
std::string WithPaths(std::string message, const fs::path& directory) {
  const auto replace = [&](const std::string& key, const std::string& value) {
    // The search goes on behind the inserted value, so a path that happened to contain the key
    // would not be replaced again without end.
    for (auto at = message.find(key); at != std::string::npos; at = message.find(key, at + value.size())) {
      message.replace(at, key.size(), value);
    }
  };
  replace("{manifest}", (directory / "model_bundle.json").string());
  replace("{artifact}", (directory / "joint_controller_models.json").string());
  replace("{dir}", directory.string());
  return message;
}

class BundleFailures : public ::testing::TestWithParam<BundleFailure> {};

TEST_P(BundleFailures, RefuseTheBundleWithTheirMessage) {
  const BundleFailure& c = GetParam();
  TemporaryDirectory dir;
  Bundle bundle;
  // The spoiling must come before the write, because the loader sees only the files and not this
  // object.
  c.spoil(bundle);
  WriteJointControllerBundle(dir.path(), bundle.artifact, bundle.manifest);
  // Loads with every requested axis required, which the row about missing axes depends on; without
  // that flag unmatched axes are left out and nothing is thrown.
  const auto load = [&] { detail::LoadJointControllerRuntimeModels(dir.path(), c.requested, true); };
  // The expected exception type is a template argument and has to be fixed at compile time, hence
  // a branch on the flag instead of a value passed along.
  if (c.invalid_argument) {
    ExpectStdError<std::invalid_argument>(load, WithPaths(c.message, dir.path()));
  } else {
    ExpectStdError<std::runtime_error>(load, WithPaths(c.message, dir.path()));
  }
}

// The axes that the unspoiled artifact contains, so in rows that request them the request itself
// is not what fails.
const std::vector<std::int32_t> kThree = {0, 1, 2};
// A plain character pointer: the rows add a std::string to it, since two character pointers cannot
// be joined with +.
const char* const kOutside = "{manifest} field artifact_filenames must name a file inside the bundle directory: ";

// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores. A row normally has a single fault; where it has two, or needs the manifest
// removed, the expected message also fixes the order in which the loader checks.
INSTANTIATE_TEST_SUITE_P(
    Table, BundleFailures,
    ::testing::Values(
        BundleFailure{"f01_artifact_missing",
                      [](Bundle& b) { At(*b.manifest, "/artifact_filenames/0") = "absent.json"; }, kThree, false,
                      "{dir}/absent.json does not exist."},
        BundleFailure{"f02_manifest_version", [](Bundle& b) { At(*b.manifest, "/schema_version") = 2; }, kThree, false,
                      "{manifest} field schema_version 2 is unsupported; expected schema version 1."},
        BundleFailure{"f03_manifest_model_type", [](Bundle& b) { At(*b.manifest, "/model_type") = "shaper_net"; },
                      kThree, false, "{manifest} uses unsupported joint-controller model type shaper_net."},
        BundleFailure{"f04_artifact_filenames_empty",
                      [](Bundle& b) { At(*b.manifest, "/artifact_filenames") = Json::array(); }, kThree, false,
                      "{manifest} field artifact_filenames must be a nonempty array."},
        BundleFailure{"f05_artifact_filenames_not_strings",
                      [](Bundle& b) { At(*b.manifest, "/artifact_filenames/1") = 3; }, kThree, false,
                      "{manifest} field artifact_filenames must contain only strings."},
        BundleFailure{"f06_versions_differ", [](Bundle& b) { At(b.artifact, "/schema_version") = 2; }, kThree, false,
                      "{manifest} schema_version 1 does not match {artifact} schema_version 2. Update the manifest "
                      "and artifact together."},
        BundleFailure{"f07_artifact_version",
                      [](Bundle& b) {
                        // With the manifest still in place, its version 1 would differ from the
                        // artifact's 3 and the mismatch message of the row above would come first.
                        b.manifest.reset();
                        At(b.artifact, "/schema_version") = 3;
                      },
                      kThree, false, "{artifact} field schema_version 3 is unsupported; expected schema version 1."},
        BundleFailure{"f08_artifact_model_type", [](Bundle& b) { At(b.artifact, "/model_type") = "tf"; }, kThree,
                      false, "{artifact} uses unsupported joint-controller model type tf."},
        BundleFailure{"f09_num_axes_zero", [](Bundle& b) { At(b.artifact, "/num_axes") = 0; }, kThree, false,
                      "{artifact} field num_axes must be positive."},
        BundleFailure{"f10_output_sensor_empty", [](Bundle& b) { At(b.artifact, "/output_sensor") = ""; }, kThree,
                      false, "{artifact} field output_sensor must be a nonempty string."},
        BundleFailure{"f11_axes_not_array", [](Bundle& b) { At(b.artifact, "/axes") = Json::object(); }, kThree, false,
                      "{artifact} field axes must be an array."},
        BundleFailure{"f12_poles_not_array", [](Bundle& b) { At(b.artifact, "/axes/1/poles") = 1.0; }, kThree, false,
                      "{artifact} field poles must be an array."},
        BundleFailure{"f13_negative_axis", [](Bundle& b) { At(b.artifact, "/axes/2/axis") = -1; }, kThree, false,
                      "{artifact} axis indices must be non-negative."},
        BundleFailure{"f14_duplicate_axis", [](Bundle& b) { At(b.artifact, "/axes/2/axis") = 0; }, kThree, false,
                      "{artifact} contains duplicate axis 0."},
        BundleFailure{"f15_num_axes_mismatch",
                      [](Bundle& b) {
                        // The count is 1 and not 0, because 0 would already fail as not positive;
                        // one announced axis against an empty array gets as far as the comparison.
                        At(b.artifact, "/num_axes") = 1;
                        At(b.artifact, "/axes") = Json::array();
                      },
                      kThree, false, "{artifact} num_axes must match the number of axis records."},
        BundleFailure{"f16_fields_read_before_the_axis_test",
                      [](Bundle& b) {
                        // Two faults in one record: the axis is negative and a field is absent.
                        // The expected message names the absent field, so a record is read
                        // completely before its axis index is judged.
                        At(b.artifact, "/axes/0/axis") = -1;
                        At(b.artifact, "/axes/0").erase("damping_ratio");
                      },
                      kThree, false, "{artifact} is missing required field damping_ratio."},
        BundleFailure{"f17_no_requested_axis", [](Bundle&) {}, {}, true,
                      "At least one requested axis index is required."},
        BundleFailure{"f18_requested_twice", [](Bundle&) {}, {1, 1}, true,
                      "requested_axis_indices must not contain duplicate axes."},
        BundleFailure{"f19_requested_axes_missing",
                      [](Bundle& b) {
                        // Renumbers the records to 1, 2 and 3. With the original 0, 1 and 2 a
                        // request for three other axes would be matched by position and succeed,
                        // so the error could not be reached.
                        for (int a = 0; a < 3; ++a) At(b.artifact, ("/axes/" + std::to_string(a) + "/axis").c_str()) = a + 1;
                      },
                      {4, 5, 6}, false, "Joint model bundle is missing requested axis/axes 4 5 6. (in {artifact})"},
        // JSON integers beyond 32 bits once wrapped silently: 2³² read as axis 0.
        BundleFailure{"axis_beyond_32_bits", [](Bundle& b) { At(b.artifact, "/axes/0/axis") = 4294967296LL; }, kThree,
                      false, "{artifact} field axis must be a 32-bit integer."},
        BundleFailure{"selected_pose_below_32_bits",
                      [](Bundle& b) { At(b.artifact, "/axes/1/selected_pose") = -2147483649LL; }, kThree, false,
                      "{artifact} field selected_pose must be a 32-bit integer."},
        BundleFailure{"version_as_float", [](Bundle& b) { At(b.artifact, "/schema_version") = 1.0; }, kThree, false,
                      "{artifact} field schema_version must be an integer."},
        BundleFailure{"manifest_root_array", [](Bundle& b) { b.manifest = Json::array({1}); }, kThree, false,
                      "{manifest} is missing required field schema_version."},
        BundleFailure{"empty_numerator", [](Bundle& b) { At(b.artifact, "/axes/0/numerator") = Json::array(); },
                      kThree, false, "{artifact} field numerator must be a nonempty numeric array."},
        BundleFailure{"boolean_in_denominator",
                      [](Bundle& b) { At(b.artifact, "/axes/0/denominator") = Json::array({1.0, true}); }, kThree,
                      false, "{artifact} field denominator must contain only numeric values."},
        // The parser refuses numbers beyond the double range itself.
        BundleFailure{"overflowing_coefficient",
                      [](Bundle& b) { At(b.artifact, "/axes/2/denominator/1") = RawJson("1e400"); }, kThree, false,
                      "{artifact} is not valid JSON: [json.exception.out_of_range.406] number overflow parsing "
                      "'1e400'"},
        BundleFailure{"pole_without_imaginary_part",
                      [](Bundle& b) { At(b.artifact, "/axes/0/poles/1").erase("imag"); }, kThree, false,
                      "{artifact} is missing required field imag."},
        BundleFailure{"string_frequency",
                      [](Bundle& b) { At(b.artifact, "/axes/0/natural_frequency_hz") = "12"; }, kThree, false,
                      "{artifact} field natural_frequency_hz must be numeric."},
        BundleFailure{"numeric_sensor", [](Bundle& b) { At(b.artifact, "/output_sensor") = 7; }, kThree, false,
                      "{artifact} field output_sensor must be a string."},
        // A bundle is exchanged data: what it lists must lead into its folder.
        BundleFailure{"entry_above_the_bundle",
                      [](Bundle& b) { At(*b.manifest, "/artifact_filenames/0") = "../outside-artifact.json"; }, kThree,
                      false, kOutside + std::string("'../outside-artifact.json' resolves outside the bundle directory.")},
        BundleFailure{"entry_absolute", [](Bundle& b) { At(*b.manifest, "/artifact_filenames/0") = "/etc/hostname"; },
                      kThree, false, kOutside + std::string("'/etc/hostname' is an absolute path.")},
        BundleFailure{"entry_through_a_subfolder",
                      [](Bundle& b) { At(*b.manifest, "/artifact_filenames/0") = "sub/../../x.json"; }, kThree, false,
                      kOutside + std::string("'sub/../../x.json' resolves outside the bundle directory.")},
        BundleFailure{"entry_the_folder_itself", [](Bundle& b) { At(*b.manifest, "/artifact_filenames/0") = "."; },
                      kThree, false, kOutside + std::string("'.' resolves outside the bundle directory.")},
        BundleFailure{"entry_not_opened_but_outside",
                      [](Bundle& b) { At(*b.manifest, "/artifact_filenames/1") = "../x.json"; }, kThree, false,
                      kOutside + std::string("'../x.json' resolves outside the bundle directory.")},
        BundleFailure{"entry_with_nul",
                      [](Bundle& b) { At(*b.manifest, "/artifact_filenames/0") = std::string("a.json\0/../..", 13); },
                      kThree, false, kOutside + std::string("'a.json\\u0000/../..' contains a NUL character.")},
        BundleFailure{"entry_name_too_long",
                      [](Bundle& b) { At(*b.manifest, "/artifact_filenames/0") = std::string(804, 'a'); }, kThree,
                      false,
                      kOutside + ("'" + std::string(804, 'a') + "' cannot be resolved: File name too long.")}),
    [](const ::testing::TestParamInfo<BundleFailure>& info) { return std::string(info.param.name); });

TEST(LoadJointControllerModelBundle, MissingUnreadableAndMalformedFiles) {
  TemporaryDirectory dir;
  const std::string artifact = (dir.path() / "joint_controller_models.json").string();
  // The directory is still empty. Without a manifest the loader falls back to the default artifact
  // name, and that is the file the message reports.
  ExpectStdError<std::runtime_error>([&] { detail::LoadJointControllerModelBundle(dir.path()); },
                                     artifact + " does not exist.");
  Bundle bundle;
  // Now the manifest decides: the default artifact exists and is valid, yet the loader must not
  // turn to it when the named file is absent.
  At(*bundle.manifest, "/artifact_filenames/0") = "absent.json";
  WriteJointControllerBundle(dir.path(), bundle.artifact, bundle.manifest);
  ExpectStdError<std::runtime_error>([&] { detail::LoadJointControllerModelBundle(dir.path()); },
                                     (dir.path() / "absent.json").string() + " does not exist.");
  // A directory of that name makes the path exist without being readable as a file, which moves
  // the failure from "does not exist" to "could not be opened".
  fs::create_directory(dir.path() / "absent.json");
  ExpectStdError<std::runtime_error>([&] { detail::LoadJointControllerModelBundle(dir.path()); },
                                     (dir.path() / "absent.json").string() + " could not be opened.");
  // Removing the manifest sends the loader back to the default artifact, which is then
  // overwritten; the directory named absent.json no longer matters.
  fs::remove(dir.path() / "model_bundle.json");
  // The text begins with a complete JSON object, so a parser that stopped at its end would miss
  // what follows.
  WriteText(artifact, "{\"schema_version\": 1} trailing");
  try {
    detail::LoadJointControllerModelBundle(dir.path());
    // Reached only if the load returns normally; without it the test would pass when nothing is
    // thrown.
    ADD_FAILURE() << "trailing text accepted";
  } catch (const std::runtime_error& e) {
    // rfind with position 0 tests for a prefix. Only the part up to the parser's own explanation
    // is compared, because the wording after it belongs to the JSON library.
    EXPECT_EQ(std::string(e.what()).rfind(artifact + " is not valid JSON: ", 0), 0u) << e.what();
  }
}

// A file of gigabytes once ended in std::bad_alloc naming no file: its size
// is refused before a byte is read (the files are sparse, so the test
// writes nothing).
TEST(LoadJointControllerModelBundle, AFilePastTheSizeBoundIsRefusedBeforeItIsRead) {
  constexpr std::uintmax_t kBoundBytes = std::uintmax_t{256} << 20;  // as the documented bound
  // The first size is a single byte past 256 · 2^20 = 268435456, which places the limit from
  // above; the second, 5368709120, does not fit in 32 bits. The shifts are done in std::uintmax_t
  // because 5 << 30 would overflow an int.
  for (const std::uintmax_t size : {kBoundBytes + 1, std::uintmax_t{5} << 30}) {
    TemporaryDirectory dir;
    Bundle bundle;
    WriteJointControllerBundle(dir.path(), bundle.artifact, bundle.manifest);
    const fs::path artifact = dir.path() / "joint_controller_models.json";
    // Has to follow the write: it stretches the artifact that is already there, and a later write
    // would bring the file back to its normal size.
    fs::resize_file(artifact, size);
    ExpectStdError<std::runtime_error>([&] { detail::LoadJointControllerModelBundle(dir.path()); },
                                       artifact.string() + " is larger than the 268435456 bytes a bundle file may hold.");
  }
}

// Symbolic links are followed before the entry is judged: one that leads
// out of the bundle is refused, one that stays inside is read.
TEST(LoadJointControllerModelBundle, JudgesAnEntryWhereItsSymbolicLinksLead) {
  TemporaryDirectory outside;
  // The file outside is a valid artifact, so its location is the only reason left to refuse it.
  vantrel::testing::WriteJson(outside.path() / "artifact.json", JointControllerArtifact(3));
  TemporaryDirectory dir;
  fs::create_symlink(outside.path() / "artifact.json", dir.path() / "leaving.json");
  fs::create_symlink(outside.path(), dir.path() / "door");
  // The two entries differ in where the link sits: in the first the file itself is a link, in the
  // second a directory on the way to it. A check of the last path component alone would let the
  // second one through.
  for (const char* entry : {"leaving.json", "door/artifact.json"}) {
    WriteJointControllerBundle(dir.path(), JointControllerArtifact(3), JointControllerManifest(3, entry));
    ExpectStdError<std::runtime_error>([&] { detail::LoadJointControllerModelBundle(dir.path()); },
                                       (dir.path() / "model_bundle.json").string() +
                                           " field artifact_filenames must name a file inside the bundle directory: '" +
                                           entry + "' resolves outside the bundle directory.");
  }
  // The target is the default artifact in the same folder, written by the loop above and again on
  // the next line, so this link resolves to a path inside the bundle.
  fs::create_symlink(dir.path() / "joint_controller_models.json", dir.path() / "staying.json");
  WriteJointControllerBundle(dir.path(), JointControllerArtifact(3), JointControllerManifest(3, "staying.json"));
  EXPECT_EQ(detail::LoadJointControllerModelBundle(dir.path()).axes.size(), 3u);
}

// Once a std::filesystem::filesystem_error that named no file of the bundle.
TEST(LoadJointControllerModelBundle, AFileWhoseStatusCannotBeQueriedIsNamedWithTheReason) {
  TemporaryDirectory dir;
  // Common file systems limit one name to 255 bytes. A name of 300 makes the status query itself
  // fail, which is a different outcome from a file that is reported as absent. The manifest is
  // looked for first, so its path is the one in the message.
  const fs::path directory = dir.path() / std::string(300, 'a');
  ExpectStdError<std::runtime_error>([&] { detail::LoadJointControllerModelBundle(directory); },
                                     (directory / "model_bundle.json").string() +
                                         " could not be opened. File name too long.");
}

TEST(LoadJointControllerModelBundle, ReadsEveryFieldOfTheArtifactAsStored) {
  TemporaryDirectory dir;
  Json artifact = JointControllerArtifact(2);
  // An empty pole list is accepted, unlike an empty numerator, which the failure table expects to
  // be refused.
  At(artifact, "/axes/1/poles") = Json::array();
  // Unknown fields must not make the load fail.
  At(artifact, "/axes/0/extra") = "ignored";
  WriteJointControllerBundle(dir.path(), artifact, std::nullopt);  // no manifest: no cross-check
  const detail::JointControllerModelBundle bundle = detail::LoadJointControllerModelBundle(dir.path());
  EXPECT_EQ(bundle.schema_version, 1);
  EXPECT_EQ(bundle.model_type, "joint_controller_tf_v1");
  EXPECT_EQ(bundle.num_axes, 2);
  EXPECT_EQ(bundle.output_sensor, "joint_encoder");
  ASSERT_EQ(bundle.axes.size(), 2u);
  const auto& first = bundle.axes[0];
  EXPECT_EQ(first.axis, 0);
  // Compared without tolerance against the JSON value that was written, so the check follows the
  // fixture and still notices any rounding or scaling on the way in.
  EXPECT_EQ(first.numerator, At(artifact, "/axes/0/numerator").get<std::vector<double>>());
  EXPECT_EQ(first.denominator, At(artifact, "/axes/0/denominator").get<std::vector<double>>());
  ASSERT_EQ(first.poles.size(), 2u);
  EXPECT_EQ(first.poles[1].imag, At(artifact, "/axes/0/poles/1/imag").get<double>());
  EXPECT_EQ(first.damping_ratio, 0.6);
  EXPECT_EQ(first.measured_frequency_max_hz, 60.0);
  EXPECT_TRUE(bundle.axes[1].poles.empty());
  EXPECT_EQ(bundle.axes[1].selected_pose, 1);
}

TEST(LoadJointControllerModelBundle, ManifestNamesTheArtifactByItsFirstEntry) {
  TemporaryDirectory dir;
  Json other = JointControllerArtifact(1);
  // The sensor name marks which file was read: the default artifact says joint_encoder, this one
  // motor_encoder.
  At(other, "/output_sensor") = "motor_encoder";
  vantrel::testing::WriteJson(dir.path() / "other.json", other);
  Json manifest = JointControllerManifest(1, "other.json");
  // No file of this name is created, so the load succeeds only if entries after the first are not
  // opened. Their paths are still checked, as the table row with an outside second entry shows.
  At(manifest, "/artifact_filenames/1") = "never_read.json";
  WriteJointControllerBundle(dir.path(), JointControllerArtifact(3), manifest);
  EXPECT_EQ(detail::LoadJointControllerModelBundle(dir.path()).output_sensor, "motor_encoder");

  // On POSIX systems a path through sub/.. can be opened only if sub exists. The entry climbs no
  // higher than the bundle directory and is therefore accepted, in contrast to sub/../../x.json in
  // the table.
  fs::create_directory(dir.path() / "sub");
  At(manifest, "/artifact_filenames/0") = "sub/../other.json";
  WriteJointControllerBundle(dir.path(), JointControllerArtifact(3), manifest);
  EXPECT_EQ(detail::LoadJointControllerModelBundle(dir.path()).output_sensor, "motor_encoder");

  // The name "x" is dropped again with the erased field. Three axes in the result show that the
  // default artifact was read, since other.json holds one.
  Json without_names = JointControllerManifest(3, "x");
  without_names.erase("artifact_filenames");
  WriteJointControllerBundle(dir.path(), JointControllerArtifact(3), without_names);
  EXPECT_EQ(detail::LoadJointControllerModelBundle(dir.path()).axes.size(), 3u);
}

// The axis under which a model is used, which is the requested index. It can differ from the index
// stored in the bundle record, which SourceAxes returns; comparing the two lists shows how a
// request was matched.
std::vector<std::int32_t> RuntimeAxes(const std::vector<detail::JointAxisRuntimeModel>& models) {
  std::vector<std::int32_t> axes;
  for (const auto& m : models) axes.push_back(m.axis);
  return axes;
}

std::vector<std::int32_t> SourceAxes(const std::vector<detail::JointAxisRuntimeModel>& models) {
  std::vector<std::int32_t> axes;
  for (const auto& m : models) axes.push_back(m.source_model.axis);
  return axes;
}

TEST(LoadJointControllerRuntimeModels, MatchesDirectlyThenByPosition) {
  TemporaryDirectory dir;
  WriteJointControllerBundle(dir.path(), JointControllerArtifact(3), std::nullopt);
  // None of the requested axes is in the artifact, which holds 0, 1 and 2, but the counts agree: 3
  // takes record 0, 4 takes record 1 and 5 takes record 2. The models keep the requested numbers.
  const auto positional = detail::LoadJointControllerRuntimeModels(dir.path(), {3, 4, 5}, true);
  EXPECT_EQ(RuntimeAxes(positional), (std::vector<std::int32_t>{3, 4, 5}));
  EXPECT_EQ(SourceAxes(positional), (std::vector<std::int32_t>{0, 1, 2}));
  // One direct match among unmatched ones: positional matching takes all.
  EXPECT_EQ(SourceAxes(detail::LoadJointControllerRuntimeModels(dir.path(), {1, 5, 6}, true)),
            (std::vector<std::int32_t>{0, 1, 2}));
  // When every requested axis has a record, the request may be shorter than the artifact, and the
  // models come back in the order of the request, not of the file.
  const auto direct = detail::LoadJointControllerRuntimeModels(dir.path(), {2, 0}, true);
  EXPECT_EQ(RuntimeAxes(direct), (std::vector<std::int32_t>{2, 0}));
  EXPECT_EQ(SourceAxes(direct), (std::vector<std::int32_t>{2, 0}));
  EXPECT_EQ(direct[0].numerator, direct[0].source_model.numerator);
  EXPECT_EQ(direct[0].denominator, direct[0].source_model.denominator);
  EXPECT_EQ(direct[0].selected_pose, direct[0].source_model.selected_pose);
}

TEST(LoadJointControllerRuntimeModels, UnmatchedAxesAreLeftOutWithoutRequireAll) {
  TemporaryDirectory dir;
  Json artifact = JointControllerArtifact(3);
  // Records numbered from 1 keep positional matching out of play, so the unmatched axes stay
  // unmatched.
  for (int a = 0; a < 3; ++a) At(artifact, ("/axes/" + std::to_string(a) + "/axis").c_str()) = a + 1;
  WriteJointControllerBundle(dir.path(), artifact, std::nullopt);
  // The same records and request as in the table row about missing axes; only the flag differs,
  // and the result is an empty list instead of an error.
  EXPECT_TRUE(detail::LoadJointControllerRuntimeModels(dir.path(), {4, 5, 6}, false).empty());
  // Axis 3 has a record and 9 has none, so a partial result is returned and the caller has to
  // compare it with its request.
  EXPECT_EQ(RuntimeAxes(detail::LoadJointControllerRuntimeModels(dir.path(), {3, 9}, false)),
            (std::vector<std::int32_t>{3}));
}

TEST(LoadJointControllerRuntimeModels, RequestChecksComeBeforeAnyFile) {
  // No bundle exists at this path. If the loader looked at files first, a std::runtime_error about
  // a file would arrive instead; the table rows for the same two messages use valid bundles and
  // cannot show this order.
  const fs::path nowhere = "/nonexistent/bundle";
  ExpectStdError<std::invalid_argument>([&] { detail::LoadJointControllerRuntimeModels(nowhere, {}, true); },
                                        "At least one requested axis index is required.");
  ExpectStdError<std::invalid_argument>([&] { detail::LoadJointControllerRuntimeModels(nowhere, {1, 1}, true); },
                                        "requested_axis_indices must not contain duplicate axes.");
}

}  // namespace
}  // namespace vantrel::joint_tracker
