// What a shaper bundle's networks were fitted with: the strict reading of the
// manifest's `calibrated_with`, each refusal with its JSON pointer, what a
// loaded bundle reports, and a bundle without it loading as before.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model_fixtures.h"
#include "remediation_hint.h"
#include "vantrel/control/model/model_bundle.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::testing {
namespace {

using control::model::ModelBundle;
using control::model::ModelBundleCalibration;
using native::ErrorCode;

// 64 lower-case hexadecimal digits, the form the sha256 rule accepts. The refusal cases cut or
// recase this value, so that each bad digest differs from a good one in a single property.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Returns bundle contents still in memory, with no `calibrated_with` in the manifest. Each test
// edits its own copy and then writes it to a directory of its own.
ShaperBundleFiles BaseJointBundle() { return RandomShaperBundle({FeatureSpec::BaseJoint(), 2, {4}, 5}); }

// --- Refusals -------------------------------------------------------------------

struct CalibratedWithFailure {
  // Also becomes the suffix of the gtest name, so it must be unique in the suite and made only of
  // letters and digits.
  const char* name;
  Json calibrated_with;
  std::string suffix;  ///< message after the manifest path
  std::string field;
  // Whether kRemediationHint follows the suffix. The cases set it for unknown and missing members,
  // and leave it off where a known member has a bad value.
  bool hint = false;
  // Null stands for "leave the manifest's domain alone", so a case cannot use this field to write
  // a literal null domain.
  Json domain = nullptr;  ///< the manifest's domain, when not null
};

// gtest finds this by argument-dependent lookup and prints the case name on a failure, instead of
// a dump of the whole struct.
void PrintTo(const CalibratedWithFailure& c, std::ostream* os) { *os << c.name; }

class CalibratedWithFailures : public ::testing::TestWithParam<CalibratedWithFailure> {};

// Writes one bad manifest to disk, loads it, and compares the error's code, full message, field
// and context with the case.
TEST_P(CalibratedWithFailures, ReportedWithPointerAndManifestContext) {
  const CalibratedWithFailure& c = GetParam();
  ShaperBundleFiles files = BaseJointBundle();
  // A null value is stored here as an explicit JSON null, which is not the same as leaving the
  // member out: the Null case is refused, while a bundle without the member loads.
  files.manifest["calibrated_with"] = c.calibrated_with;
  if (!c.domain.is_null()) files.manifest["domain"] = c.domain;
  TemporaryDirectory dir;
  WriteShaperBundle(dir.path(), files);
  // The temporary path is known only at run time and both the message and the context contain it,
  // so the cases hold just the text that follows it.
  const std::string manifest = (dir.path() / "model_bundle.json").string();
  ExpectNativeError([&] { ModelBundle::Load(dir.path()); },
                    {ErrorCode::Artifact, manifest + c.suffix + (c.hint ? kRemediationHint : ""), c.field,
                     "artifact=" + manifest});
}

// Shared by the wrong-type cases: a string, a boolean and a null all give this ending. Cases wrap
// their left-hand text in std::string because two character pointers cannot be added.
const char* const kFinite = " must be a finite number";
// The nested braces become JSON objects because each inner list is a pair that starts with a
// string; any other shape would become an array.
Json Urdf(Json path, Json digest) { return {{"urdf", {{"path", std::move(path)}, {"sha256", std::move(digest)}}}}; }
// A `urdf` of a valid path and digest with the members of `selection`.
Json Selected(const Json& selection) {
  // Starts from a valid path and digest, so a refusal can only come from the selection merged in
  // below.
  Json stated = Urdf("panda.urdf", kDigest);
  // `update` adds the members of `selection` beside path and sha256, and would replace one of the
  // same name.
  stated["urdf"].update(selection);
  return stated;
}

// Most cases break one rule and keep the rest of the object valid. UrdfDigestUpperCase joins 16
// upper-case digits to the last 48 of kDigest, so the length is still 64 and only the case is
// wrong; UrdfDigestShort drops one digit and leaves 63. PayloadOutsideTheDomain states 3.5 against
// a domain of 0 to 3. The pointer names the deepest member at fault, down to a single held joint
// such as `finger`, and for a missing member the place where it should have been.
INSTANTIATE_TEST_SUITE_P(
    EveryRule, CalibratedWithFailures,
    ::testing::Values(
        CalibratedWithFailure{"NotAnObject", Json::array({0.001}), " field calibrated_with must be an object",
                              "/calibrated_with"},
        CalibratedWithFailure{"Null", nullptr, " field calibrated_with must be an object", "/calibrated_with"},
        CalibratedWithFailure{"UnknownMember", {{"sample_time_s", 0.001}, {"sample_rate_hz", 1000}},
                              " contains unknown field sample_rate_hz", "/calibrated_with/sample_rate_hz", true},
        CalibratedWithFailure{"SampleTimeString", {{"sample_time_s", "1 ms"}},
                              std::string(" field sample_time_s") + kFinite, "/calibrated_with/sample_time_s"},
        CalibratedWithFailure{"SampleTimeBoolean", {{"sample_time_s", true}},
                              std::string(" field sample_time_s") + kFinite, "/calibrated_with/sample_time_s"},
        CalibratedWithFailure{"SampleTimeZero", {{"sample_time_s", 0.0}}, " field sample_time_s must be above zero",
                              "/calibrated_with/sample_time_s"},
        CalibratedWithFailure{"SideLengthNegative", {{"side_length_m", -0.125}},
                              " field side_length_m must be above zero", "/calibrated_with/side_length_m"},
        CalibratedWithFailure{"BaseHeightNull", {{"base_height_m", nullptr}},
                              std::string(" field base_height_m") + kFinite, "/calibrated_with/base_height_m"},
        CalibratedWithFailure{"PayloadNegative", {{"payload_kg", -0.5}}, " field payload_kg must not be negative",
                              "/calibrated_with/payload_kg"},
        CalibratedWithFailure{"PayloadOutsideTheDomain", {{"payload_kg", 3.5}},
                              " field payload_kg lies outside the domain's payload_kg", "/calibrated_with/payload_kg",
                              false, {{"payload_kg", {0.0, 3.0}}}},
        CalibratedWithFailure{"UrdfString", {{"urdf", "ur5.urdf"}}, " field urdf must be an object",
                              "/calibrated_with/urdf"},
        CalibratedWithFailure{"UrdfWithoutDigest", {{"urdf", {{"path", "ur5.urdf"}}}},
                              " is missing required field sha256", "/calibrated_with/urdf/sha256", true},
        CalibratedWithFailure{"UrdfUnknownMember",
                              {{"urdf", {{"path", "ur5.urdf"}, {"sha256", kDigest}, {"mesh_root", "meshes"}}}},
                              " contains unknown field mesh_root", "/calibrated_with/urdf/mesh_root", true},
        // The joint selection: a session loads the URDF with it, so a
        // name that cannot be one, a joint both moved and held, or a
        // position that is none would load another robot.
        CalibratedWithFailure{"JointNamesEmpty", Selected({{"joint_names", Json::array()}}),
                              " field joint_names must be a nonempty list of joint names",
                              "/calibrated_with/urdf/joint_names"},
        CalibratedWithFailure{"JointNamesRepeated", Selected({{"joint_names", {"a", "b", "a"}}}),
                              " field joint_names names 'a' twice", "/calibrated_with/urdf/joint_names"},
        CalibratedWithFailure{"HeldJointsEmpty", Selected({{"held_joints", Json::object()}}),
                              " field held_joints must be an object of at least one joint name and its position",
                              "/calibrated_with/urdf/held_joints"},
        CalibratedWithFailure{"HeldJointNotANumber", Selected({{"held_joints", {{"finger", "open"}}}}),
                              " field held_joints must give each joint a finite position",
                              "/calibrated_with/urdf/held_joints/finger"},
        CalibratedWithFailure{"HeldJointAlsoMoved",
                              Selected({{"joint_names", {"a", "finger"}}, {"held_joints", {{"finger", 0.01}}}}),
                              " field held_joints holds 'finger', which joint_names moves",
                              "/calibrated_with/urdf/held_joints/finger"},
        CalibratedWithFailure{"ToolFrameEmpty", {{"tool_frame", ""}},
                              " field tool_frame must be the name of a link of the URDF", "/calibrated_with/tool_frame"},
        CalibratedWithFailure{"UrdfEmptyPath", Urdf("", kDigest), " field path must be a nonempty string",
                              "/calibrated_with/urdf/path"},
        CalibratedWithFailure{"UrdfDigestUpperCase", Urdf("ur5.urdf", "0123456789ABCDEF" + kDigest.substr(16)),
                              " field sha256 must be 64 lower-case hexadecimal digits",
                              "/calibrated_with/urdf/sha256"},
        CalibratedWithFailure{"UrdfDigestShort", Urdf("ur5.urdf", kDigest.substr(1)),
                              " field sha256 must be 64 lower-case hexadecimal digits",
                              "/calibrated_with/urdf/sha256"},
        // Unknown members are refused before any known one is read.
        CalibratedWithFailure{"UnknownBeforeKnown", {{"sample_time_s", "fast"}, {"poses", 48}},
                              " contains unknown field poses", "/calibrated_with/poses", true}),
    [](const ::testing::TestParamInfo<CalibratedWithFailure>& info) { return std::string(info.param.name); });

// Both members are bad here, and the error that comes out is the domain's. That order matters
// because the payload in `calibrated_with` is checked against the domain's range, which must
// itself be valid by then.
TEST(BundleCalibratedWith, ReadOnlyOnceTheDomainPasses) {
  ShaperBundleFiles files = BaseJointBundle();
  // A string would be refused at `/calibrated_with` if this member were read first.
  files.manifest["calibrated_with"] = "anything";
  // The lower bound 3.0 lies above the upper bound 1.0.
  files.manifest["domain"] = {{"payload_kg", {3.0, 1.0}}};
  TemporaryDirectory dir;
  WriteShaperBundle(dir.path(), files);
  const std::string manifest = (dir.path() / "model_bundle.json").string();
  ExpectNativeError([&] { ModelBundle::Load(dir.path()); },
                    {ErrorCode::Artifact,
                     manifest + " field payload_kg must not have its lower bound above its upper bound",
                     "/domain/payload_kg", "artifact=" + manifest});
}

// --- What a loaded bundle reports ---------------------------------------------------

TEST(BundleCalibratedWith, ABundleWithoutItStatesNothing) {
  TemporaryDirectory dir;
  WriteShaperBundle(dir.path(), BaseJointBundle());
  // The whole optional is empty, which sets a bundle that states nothing apart from one that
  // states only some members.
  EXPECT_FALSE(ModelBundle::Load(dir.path()).calibrated_with().has_value());
}

// Loads three bundles in turn from one set of files: the plain members, then a joint selection
// with a tool frame, then a payload alone.
TEST(BundleCalibratedWith, EveryMemberIsLoadedAsStatedAndAnAbsentOneStaysEmpty) {
  ShaperBundleFiles files = BaseJointBundle();
  // Stays in the manifest for all three bundles, so each payload stated below must lie within 0 to
  // 3.
  files.manifest["domain"] = {{"payload_kg", {0.0, 3.0}}};
  // The base height is negative, which is allowed, unlike a negative side length or payload. The
  // payload is written as the integer 3 and must still read back as the double 3.0.
  files.manifest["calibrated_with"] = {{"sample_time_s", 0.002}, {"side_length_m", 0.125}, {"base_height_m", -0.29},
                                       {"payload_kg", 3}, {"urdf", {{"sha256", kDigest}, {"path", "/arm/ur5.urdf"}}}};
  TemporaryDirectory full;
  WriteShaperBundle(full.path(), files);
  const ModelBundle bundle = ModelBundle::Load(full.path());
  // ASSERT ends the test here if nothing was loaded; going on would dereference an empty optional.
  ASSERT_TRUE(bundle.calibrated_with().has_value());
  const ModelBundleCalibration& read = *bundle.calibrated_with();
  EXPECT_EQ(read.sample_time_s, 0.002);
  EXPECT_EQ(read.side_length_m, 0.125);
  EXPECT_EQ(read.base_height_m, -0.29);
  EXPECT_EQ(read.payload_kg, 3.0);  // the domain's upper bound is inside it
  EXPECT_EQ(read.urdf_path, "/arm/ur5.urdf");
  EXPECT_EQ(read.urdf_sha256, kDigest);
  // An absent joint selection shows as empty containers, an absent tool frame as an empty
  // optional.
  EXPECT_TRUE(read.joint_names.empty() && read.held_joints.empty() && !read.tool_frame);

  // A robot calibrated on some of its joints: in their order, not sorted.
  files.manifest["calibrated_with"] = Selected({{"joint_names", {"j2", "j1"}},
                                                {"held_joints", {{"finger_b", 0.01}, {"finger_a", 0.04}}}});
  // `tool_frame` sits beside `urdf`, not inside it, so Selected cannot add it.
  files.manifest["calibrated_with"]["tool_frame"] = "hand_tcp";
  // A fresh directory for each bundle keeps files of the previous one out of this load.
  TemporaryDirectory selected;
  WriteShaperBundle(selected.path(), files);
  const ModelBundle arm = ModelBundle::Load(selected.path());
  ASSERT_TRUE(arm.calibrated_with().has_value());
  // A sorted list would put j1 first and fail here.
  EXPECT_EQ(arm.calibrated_with()->joint_names, (std::vector<std::string>{"j2", "j1"}));
  // The map orders its keys, so the order in which the manifest states held joints has no effect.
  EXPECT_EQ(arm.calibrated_with()->held_joints, (std::map<std::string, double>{{"finger_a", 0.04}, {"finger_b", 0.01}}));
  EXPECT_EQ(arm.calibrated_with()->tool_frame, "hand_tcp");

  // Replaces the whole object, so nothing of the earlier selection remains.
  files.manifest["calibrated_with"] = {{"payload_kg", 1.5}};
  TemporaryDirectory partial;
  WriteShaperBundle(partial.path(), files);
  const ModelBundle some = ModelBundle::Load(partial.path());
  ASSERT_TRUE(some.calibrated_with().has_value());
  EXPECT_EQ(some.calibrated_with()->payload_kg, 1.5);
  // The expression is false only if all five optionals are empty, so one leftover value fails the
  // test.
  EXPECT_FALSE(some.calibrated_with()->sample_time_s || some.calibrated_with()->side_length_m ||
               some.calibrated_with()->base_height_m || some.calibrated_with()->urdf_path ||
               some.calibrated_with()->urdf_sha256);
}

// Checks both sides of a move: the new bundle keeps the statement and the old one reports none.
TEST(BundleCalibratedWith, AMovedFromBundleStatesNothing) {
  ShaperBundleFiles files = BaseJointBundle();
  files.manifest["calibrated_with"] = {{"sample_time_s", 0.001}};
  TemporaryDirectory dir;
  WriteShaperBundle(dir.path(), files);
  ModelBundle bundle = ModelBundle::Load(dir.path());
  // A std::optional that is moved from stays engaged, so a plain memberwise move of one would not
  // give the empty result expected of `bundle` below.
  const ModelBundle taken = std::move(bundle);
  EXPECT_TRUE(taken.calibrated_with().has_value());
  EXPECT_FALSE(bundle.calibrated_with().has_value());  // NOLINT(bugprone-use-after-move): the documented state
}

}  // namespace
}  // namespace vantrel::testing
