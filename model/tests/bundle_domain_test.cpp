// A shaper bundle's domain, the payloads and poses it was calibrated for:
// the strict reading of the manifest's `domain`, each refusal with its JSON
// pointer, what a loaded bundle reports, and the payload test.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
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
using control::model::ModelBundleDomain;
using native::ErrorCode;

// Two base joints, so that a joint bound of the wrong length shows.
ShaperBundleFiles BaseJointBundle() { return RandomShaperBundle({FeatureSpec::BaseJoint(), 2, {4}, 5}); }

// The caller owns the directory, so the files still exist while the returned bundle is in use. A
// refusal leaves as the exception of Load; the refusal tests write and load in separate steps
// because they need the manifest path for the expected message.
ModelBundle LoadWritten(const ShaperBundleFiles& files, const TemporaryDirectory& dir) {
  WriteShaperBundle(dir.path(), files);
  return ModelBundle::Load(dir.path());
}

// --- Refusals -------------------------------------------------------------------

struct DomainFailure {
  // Used as the gtest name suffix, so it must be unique in the suite and hold only letters and
  // digits.
  const char* name;
  // Any JSON value, not just an object, so that a case can give the domain itself the wrong type.
  Json domain;
  std::string suffix;  ///< message after the manifest path
  std::string field;
  // Set in the cases of an unknown member, whose message ends with kRemediationHint.
  bool hint = false;
};

// Makes gtest report a failing case by name instead of dumping its fields.
void PrintTo(const DomainFailure& c, std::ostream* os) { *os << c.name; }

class DomainFailures : public ::testing::TestWithParam<DomainFailure> {};

// Puts the case's domain into an otherwise valid manifest, so the refusal must come from the
// domain, and compares every part of the error.
TEST_P(DomainFailures, ReportedWithPointerAndManifestContext) {
  const DomainFailure& c = GetParam();
  ShaperBundleFiles files = BaseJointBundle();
  // Assigning null writes an explicit JSON null, which is refused, while a manifest without the
  // member loads.
  files.manifest["domain"] = c.domain;
  TemporaryDirectory dir;
  WriteShaperBundle(dir.path(), files);
  // Rebuilt at run time because the message starts with this path and the context repeats it.
  const std::string manifest = (dir.path() / "model_bundle.json").string();
  ExpectNativeError([&] { ModelBundle::Load(dir.path()); },
                    {ErrorCode::Artifact, manifest + c.suffix + (c.hint ? kRemediationHint : ""), c.field,
                     "artifact=" + manifest});
}

// One message covers both a value that is no array and an array of the wrong length. Wrong
// elements in an array of two have a message of their own.
const char* const kPayloadShape = " field payload_kg must be an array of two numbers, [lower, upper] in kg";
// The 2 is the number of base joints in BaseJointBundle; changing that bundle means changing this
// text and the next.
const char* const kLowerShape = " field joint_lower_rad must be an array of 2 numbers, one per base joint";
const char* const kUpperShape = " field joint_upper_rad must be an array of 2 numbers, one per base joint";

// The pointer shows how far the check got. A wrong type or length points to the member, a bad
// element to its index: `{0.0, true}` gives `/domain/payload_kg/1`. With both payload bounds
// negative the first is reported, index 0. In JointBoundsOutOfOrder joint 0 passes, as -1.0 is
// below 1.0, and joint 1 fails, as 0.75 exceeds 0.5, so the pointer ends in 1. A payload range out
// of order names the member without an index.
INSTANTIATE_TEST_SUITE_P(
    EveryRule, DomainFailures,
    ::testing::Values(
        DomainFailure{"NotAnObject", Json::array({0.0, 3.0}), " field domain must be an object", "/domain"},
        DomainFailure{"Null", nullptr, " field domain must be an object", "/domain"},
        DomainFailure{"UnknownMember", {{"payload_kg", {0, 1}}, {"payload_com_m", {0, 0, 0}}},
                      " contains unknown field payload_com_m", "/domain/payload_com_m", true},
        DomainFailure{"MemberInOtherCase", {{"Payload_kg", {0, 1}}}, " contains unknown field Payload_kg",
                      "/domain/Payload_kg", true},
        DomainFailure{"PayloadNumber", {{"payload_kg", 2.0}}, kPayloadShape, "/domain/payload_kg"},
        DomainFailure{"PayloadObject", {{"payload_kg", {{"lower", 0}, {"upper", 1}}}}, kPayloadShape,
                      "/domain/payload_kg"},
        DomainFailure{"PayloadOneNumber", {{"payload_kg", {2.0}}}, kPayloadShape, "/domain/payload_kg"},
        DomainFailure{"PayloadThreeNumbers", {{"payload_kg", {0.0, 1.0, 2.0}}}, kPayloadShape, "/domain/payload_kg"},
        DomainFailure{"PayloadBoolean", {{"payload_kg", {0.0, true}}}, " field payload_kg must contain numbers",
                      "/domain/payload_kg/1"},
        DomainFailure{"PayloadString", {{"payload_kg", {"0", 1.0}}}, " field payload_kg must contain numbers",
                      "/domain/payload_kg/0"},
        DomainFailure{"PayloadNull", {{"payload_kg", {0.0, nullptr}}}, " field payload_kg must contain numbers",
                      "/domain/payload_kg/1"},
        DomainFailure{"PayloadNegative", {{"payload_kg", {-0.5, 1.0}}}, " field payload_kg must not be negative",
                      "/domain/payload_kg/0"},
        DomainFailure{"PayloadBothNegative", {{"payload_kg", {-2.0, -1.0}}}, " field payload_kg must not be negative",
                      "/domain/payload_kg/0"},
        DomainFailure{"PayloadOutOfOrder", {{"payload_kg", {3.0, 1.0}}},
                      " field payload_kg must not have its lower bound above its upper bound", "/domain/payload_kg"},
        DomainFailure{"JointLowerString", {{"joint_lower_rad", "-1;-1"}}, kLowerShape, "/domain/joint_lower_rad"},
        DomainFailure{"JointLowerShort", {{"joint_lower_rad", {-1.0}}}, kLowerShape, "/domain/joint_lower_rad"},
        DomainFailure{"JointUpperLong", {{"joint_upper_rad", {1.0, 1.0, 1.0}}}, kUpperShape,
                      "/domain/joint_upper_rad"},
        DomainFailure{"JointUpperBoolean", {{"joint_upper_rad", {1.0, false}}},
                      " field joint_upper_rad must contain numbers", "/domain/joint_upper_rad/1"},
        DomainFailure{"JointLowerNested", {{"joint_lower_rad", {{-1.0}, -1.0}}},
                      " field joint_lower_rad must contain numbers", "/domain/joint_lower_rad/0"},
        DomainFailure{"JointBoundsOutOfOrder",
                      {{"joint_lower_rad", {-1.0, 0.75}}, {"joint_upper_rad", {1.0, 0.5}}},
                      " field joint_lower_rad must not exceed joint_upper_rad", "/domain/joint_lower_rad/1"},
        // The members are read in this order: payload, lower, upper.
        DomainFailure{"PayloadBeforeJoints", {{"joint_lower_rad", {0.0}}, {"payload_kg", {1.0}}}, kPayloadShape,
                      "/domain/payload_kg"},
        DomainFailure{"LowerBeforeUpper", {{"joint_upper_rad", {0.0}}, {"joint_lower_rad", {0.0}}}, kLowerShape,
                      "/domain/joint_lower_rad"},
        // Unknown members are refused before any known one is read.
        DomainFailure{"UnknownBeforeKnown", {{"payload_kg", "heavy"}, {"poses", 48}}, " contains unknown field poses",
                      "/domain/poses", true}),
    [](const ::testing::TestParamInfo<DomainFailure>& info) { return std::string(info.param.name); });

// The manifest has two faults, and the one reported is the schema version. A bundle of an
// unsupported version is thus refused as Unsupported, not as an artifact with a bad domain.
TEST(BundleDomain, ADomainIsReadOnlyOnceTheRestOfTheManifestPasses) {
  ShaperBundleFiles files = BaseJointBundle();
  // Would be refused as "must be an object" if the domain were read first.
  files.manifest["domain"] = "everywhere";
  files.manifest["calibration_schema_version"] = 9;
  TemporaryDirectory dir;
  WriteShaperBundle(dir.path(), files);
  const std::string manifest = (dir.path() / "model_bundle.json").string();
  ExpectNativeError([&] { ModelBundle::Load(dir.path()); },
                    {ErrorCode::Unsupported,
                     manifest + " uses unsupported calibration schema version" + kRemediationHint,
                     "/calibration_schema_version", "artifact=" + manifest});
}

TEST(BundleDomain, ANumberBeyondTheDoubleRangeIsRefusedAsInvalidJson) {
  // The JSON parser refuses it before the domain is looked at, so no
  // infinite bound ever reaches a domain.
  ShaperBundleFiles files = BaseJointBundle();
  // The largest double is about 1.8e308, so 1e400 cannot be given as a C++ number and goes in as
  // raw JSON text.
  files.manifest["domain"] = {{"payload_kg", {0.0, RawJson("1e400")}}};
  TemporaryDirectory dir;
  WriteShaperBundle(dir.path(), files);
  const std::string manifest = (dir.path() / "model_bundle.json").string();
  // ExpectNativeError is given complete messages, but here only the start is fixed and the rest is
  // left open, so the error is caught by hand.
  try {
    ModelBundle::Load(dir.path());
    // Reached only if Load returns. An exception of another class is not caught below and fails
    // the test through gtest.
    FAIL() << "expected a refusal";
  } catch (const native::ArtifactError& error) {
    // `rfind` with position 0 can match only at the very start, so a result of 0 means that the
    // message begins with this text.
    EXPECT_EQ(std::string(error.what()).rfind(manifest + " is not valid JSON", 0), 0u) << error.what();
    // The field does not name `/domain/payload_kg/1`, since parsing failed before there were any
    // members to point to.
    EXPECT_EQ(error.field, "/");
  }
}

// --- A domain against the payloads the networks were trained over -------------

struct TrainedPayloadCase {
  const char* name;
  // Any JSON value, so that the cases can also state ranges of the wrong type, length or order.
  Json trained;  ///< metadata/payload_range_kg
  Json domain;
  std::string suffix;  ///< empty: the bundle loads
  // Not looked at when the suffix is empty, as no error is expected then.
  std::string field;
};

void PrintTo(const TrainedPayloadCase& c, std::ostream* os) { *os << c.name; }

class TrainedPayloads : public ::testing::TestWithParam<TrainedPayloadCase> {};

// Covers both outcomes: a domain within the trained range loads, one that reaches past it is
// refused, and so is a trained range that cannot be read when the domain states a payload.
TEST_P(TrainedPayloads, ADomainPastTheTrainedPayloadsIsRefused) {
  const TrainedPayloadCase& c = GetParam();
  ShaperBundleFiles files = BaseJointBundle();
  // The description is an extra metadata member beside the range; the bundles that load show that
  // it is accepted.
  files.manifest["metadata"] = {{"payload_range_kg", c.trained}, {"description", "trained on a model"}};
  files.manifest["domain"] = c.domain;
  TemporaryDirectory dir;
  WriteShaperBundle(dir.path(), files);
  const std::string manifest = (dir.path() / "model_bundle.json").string();
  // Only the loading cases have an empty suffix, so a refusal case must state its message or it
  // would be run as a loading one.
  if (c.suffix.empty()) {
    EXPECT_NO_THROW(ModelBundle::Load(dir.path()));
    return;
  }
  ExpectNativeError([&] { ModelBundle::Load(dir.path()); },
                    {ErrorCode::Artifact, manifest + c.suffix, c.field, "artifact=" + manifest});
}

// The message contains the trained range itself, so this text fits only cases trained over 0 to 3;
// BelowTheBottom spells out its own with 0.5.
const char* const kPastTrained =
    " field payload_kg lies outside the payload range the networks were trained over, [0, 3] kg "
    "(metadata/payload_range_kg)";
// Also the message for a range whose bounds are in the wrong order. The pointer then names the
// metadata, not the domain.
const char* const kTrainedShape =
    " field payload_range_kg must be an array of two finite numbers, [lower, upper] in kg, beside a domain's "
    "payload_kg";

// The domain must lie wholly inside the trained range, bounds included: 0 to 3 within 0 to 3
// loads. With 0 to 5 the upper bound passes 3, and with a trained range from 0.5 a domain from 0
// starts too low. NoDomainPayload loads although its range is the string "anything", because a
// domain with joint bounds alone has no payload to compare. In OneNumber the braces around 3 make
// a one-element array, not a plain number.
INSTANTIATE_TEST_SUITE_P(
    Ranges, TrainedPayloads,
    ::testing::Values(
        TrainedPayloadCase{"Within", {0, 3}, {{"payload_kg", {0.5, 2.5}}}, "", ""},
        TrainedPayloadCase{"Equal", {0, 3}, {{"payload_kg", {0, 3}}}, "", ""},
        TrainedPayloadCase{"AboveTheTop", {0, 3}, {{"payload_kg", {0, 5}}}, kPastTrained, "/domain/payload_kg"},
        TrainedPayloadCase{"BelowTheBottom", {0.5, 3}, {{"payload_kg", {0, 3}}},
                           " field payload_kg lies outside the payload range the networks were trained over, "
                           "[0.5, 3] kg (metadata/payload_range_kg)",
                           "/domain/payload_kg"},
        TrainedPayloadCase{"Disjoint", {0, 3}, {{"payload_kg", {4, 5}}}, kPastTrained, "/domain/payload_kg"},
        // Metadata is free where no domain payload needs it.
        TrainedPayloadCase{"NoDomainPayload", "anything", {{"joint_lower_rad", {-1.0, -1.0}}}, "", ""},
        TrainedPayloadCase{"NotAnArray", "0-3 kg", {{"payload_kg", {0, 3}}}, kTrainedShape,
                           "/metadata/payload_range_kg"},
        TrainedPayloadCase{"OneNumber", {3}, {{"payload_kg", {0, 3}}}, kTrainedShape, "/metadata/payload_range_kg"},
        TrainedPayloadCase{"Boolean", {0, true}, {{"payload_kg", {0, 1}}}, kTrainedShape,
                           "/metadata/payload_range_kg"},
        TrainedPayloadCase{"OutOfOrder", {3, 0}, {{"payload_kg", {0, 3}}}, kTrainedShape,
                           "/metadata/payload_range_kg"}),
    [](const ::testing::TestParamInfo<TrainedPayloadCase>& info) { return std::string(info.param.name); });

// --- What a loaded bundle reports ---------------------------------------------------

struct AcceptedDomain {
  const char* name;
  Json domain;
  // Members that the manifest leaves out must be nullopt here, not zeros or empty lists.
  ModelBundleDomain expected;
};

void PrintTo(const AcceptedDomain& c, std::ostream* os) { *os << c.name; }

class AcceptedDomains : public ::testing::TestWithParam<AcceptedDomain> {};

// Compares the loaded domain member by member with the expected one.
TEST_P(AcceptedDomains, LoadedAsTheManifestStatesThem) {
  const AcceptedDomain& c = GetParam();
  ShaperBundleFiles files = BaseJointBundle();
  files.manifest["domain"] = c.domain;
  TemporaryDirectory dir;
  const ModelBundle bundle = LoadWritten(files, dir);
  // Ends the test before the dereferences below if no domain was loaded.
  ASSERT_TRUE(bundle.domain().has_value());
  // Two optionals are equal if both are empty or both hold equal values, so this also checks that
  // an absent member was not filled with a default.
  EXPECT_EQ(bundle.domain()->payload_kg, c.expected.payload_kg);
  EXPECT_EQ(bundle.domain()->joint_lower_rad, c.expected.joint_lower_rad);
  EXPECT_EQ(bundle.domain()->joint_upper_rad, c.expected.joint_upper_rad);
}

// Builds an expected domain from the parts that a case states; those left out stay nullopt. The
// arguments follow the order of the struct's members: payload, lower, upper.
ModelBundleDomain Domain(std::optional<std::pair<double, double>> payload_kg,
                         std::optional<std::vector<double>> lower = std::nullopt,
                         std::optional<std::vector<double>> upper = std::nullopt) {
  return {payload_kg, std::move(lower), std::move(upper)};
}

// These are the edges that must still load. An empty object gives a domain that is present but
// bounds nothing. Equal bounds are in order, both for the payload 1.25 to 1.25 and for joint 1 in
// Everything, where lower and upper are 0.5. A lower payload of -0.0 does not count as negative;
// it compares equal to 0.0, so the check does not tell which sign was kept.
INSTANTIATE_TEST_SUITE_P(
    Domains, AcceptedDomains,
    ::testing::Values(
        AcceptedDomain{"Empty", Json::object(), Domain(std::nullopt)},
        AcceptedDomain{"PayloadOnly", {{"payload_kg", {0.5, 3}}}, Domain(std::pair{0.5, 3.0})},
        AcceptedDomain{"OnePayload", {{"payload_kg", {1.25, 1.25}}}, Domain(std::pair{1.25, 1.25})},
        AcceptedDomain{"NegativeZeroLowerPayload", {{"payload_kg", {RawJson("-0.0"), 2.0}}},
                       Domain(std::pair{0.0, 2.0})},
        AcceptedDomain{"LowerJointsOnly", {{"joint_lower_rad", {-1.5, 0}}},
                       Domain(std::nullopt, std::vector<double>{-1.5, 0.0})},
        AcceptedDomain{"Everything",
                       {{"joint_upper_rad", {1.0, 0.5}}, {"payload_kg", {0, 3}}, {"joint_lower_rad", {-1.0, 0.5}}},
                       Domain(std::pair{0.0, 3.0}, std::vector<double>{-1.0, 0.5}, std::vector<double>{1.0, 0.5})}),
    [](const ::testing::TestParamInfo<AcceptedDomain>& info) { return std::string(info.param.name); });

// With no base joints the required length of a joint bound is 0, so an empty array is the one that
// fits and a single number is already too long.
TEST(BundleDomain, ALegacyBundleHasNoBaseJointsToBound) {
  ShaperBundleFiles files = RandomShaperBundle({FeatureSpec::Legacy(), 2, {}, 4});
  files.manifest["domain"] = {{"joint_lower_rad", Json::array()}, {"joint_upper_rad", Json::array()}};
  TemporaryDirectory accepted;
  // An optional equals a vector only if it holds one, so this tells a stated empty bound from an
  // absent one. The temporary bundle lives until the end of the statement, which covers the access
  // to its domain.
  EXPECT_EQ(LoadWritten(files, accepted).domain()->joint_lower_rad, std::vector<double>{});

  // Replaces both bounds with a lower bound of length 1, where 0 is required.
  files.manifest["domain"] = {{"joint_lower_rad", {-1.0}}};
  TemporaryDirectory refused;
  WriteShaperBundle(refused.path(), files);
  const std::string manifest = (refused.path() / "model_bundle.json").string();
  ExpectNativeError([&] { ModelBundle::Load(refused.path()); },
                    {ErrorCode::Artifact,
                     manifest + " field joint_lower_rad must be an array of 0 numbers, one per base joint",
                     "/domain/joint_lower_rad", "artifact=" + manifest});
}

// Two ways to have no domain: the manifest never stated one, or the bundle that held it was moved
// away.
TEST(BundleDomain, ABundleWithoutDomainAndAMovedFromOneReportNone) {
  TemporaryDirectory dir;
  ModelBundle bundle = LoadWritten(BaseJointBundle(), dir);
  EXPECT_FALSE(bundle.domain().has_value());

  TemporaryDirectory with_domain;
  ModelBundle bounded = LoadWritten(PayloadDomainShaperBundle(), with_domain);
  // Confirms that there was a domain at first; without this the last check could pass for a bundle
  // that never had one.
  ASSERT_TRUE(bounded.domain().has_value());
  // Moving an optional leaves its source engaged, so the empty domain expected of `bounded` is
  // more than a memberwise move of one would give.
  const ModelBundle taken = std::move(bounded);
  EXPECT_TRUE(taken.domain().has_value());
  EXPECT_FALSE(bounded.domain().has_value());  // NOLINT(bugprone-use-after-move): the moved-from state
}

// --- The payload test ------------------------------------------------------------

struct PayloadCase {
  const char* name;
  // No value means that the domain does not restrict the payload.
  std::optional<std::pair<double, double>> range;
  double mass_kg;
  bool contained;
};

void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }

class PayloadContainment : public ::testing::TestWithParam<PayloadCase> {};

// Calls the containment test on a domain built in memory, so no bundle is written or loaded.
TEST_P(PayloadContainment, BoundsIncludedNaNNowhere) {
  const PayloadCase& c = GetParam();
  EXPECT_EQ(Domain(c.range).ContainsPayloadKg(c.mass_kg), c.contained);
}

// Ordered comparisons with NaN are false, so a test written as "below lower or above upper" would
// let it through as contained. The NaN case guards against that.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Both bounds belong to the range and there is no tolerance: 0.4999999999 is outside a range from
// 0.5, and so is the next double after 3.0, only about 4.4e-16 higher. Without a range every mass
// here counts as contained, NaN included, so a caller cannot rely on this test alone to reject
// NaN.
INSTANTIATE_TEST_SUITE_P(
    Masses, PayloadContainment,
    ::testing::Values(PayloadCase{"Inside", std::pair{0.0, 3.0}, 1.5, true},
                      PayloadCase{"LowerBound", std::pair{0.5, 3.0}, 0.5, true},
                      PayloadCase{"UpperBound", std::pair{0.5, 3.0}, 3.0, true},
                      PayloadCase{"NegativeZeroAtZero", std::pair{0.0, 3.0}, -0.0, true},
                      PayloadCase{"Below", std::pair{0.5, 3.0}, 0.4999999999, false},
                      PayloadCase{"Above", std::pair{0.5, 3.0}, std::nextafter(3.0, 4.0), false},
                      PayloadCase{"NaN", std::pair{0.0, 3.0}, kNaN, false},
                      PayloadCase{"NoRangeHoldsAnything", std::nullopt, 1e9, true},
                      PayloadCase{"NoRangeHoldsNaN", std::nullopt, kNaN, true}),
    [](const ::testing::TestParamInfo<PayloadCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::testing
