// The configuration check, field by field in its order, and the input
// checks every session operation shares.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/control/shaper/backend/backend_configuration.h"
#include "vantrel/control/shaper/backend/backend_input_checks.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/matrix_values.h"

namespace vantrel::control::shaper::backend {
namespace {

using native::ErrorCode;
using native::RowMajorMatrixXd;
using runtime::SharedImpulsePolicy;
using testing::Rows;
using testing::Vec;

// A NaN compares false with any number, so a rule written as a rejecting comparison such as x <= 0
// would let it through. The cases using it show that the checks handle NaN explicitly or are
// phrased so that it fails.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A configuration that passes Validate as it stands. It fills in the sample time and the two paths
// and leaves the other fields at their defaults, so whatever a case changes afterwards is the sole
// cause of its result. A default that stopped passing would break the accepted cases here, not
// just the test of the defaults.
BackendConfiguration Valid() {
  BackendConfiguration configuration;
  configuration.sample_time_s = 0.004;
  configuration.model_directory = "bundle";
  configuration.urdf_filepath = "robot.urdf";
  return configuration;
}

// One row of the table: an edit applied to the passing configuration and the outcome expected of
// it. The name becomes the suffix of the generated test, so it must be unique and made of letters,
// digits or underscores. When message is absent, field is not read. When message is set but field
// is absent, the error is expected to name no single field, as with the geometry rule that covers
// two.
struct ConfigurationCase {
  std::string name;
  std::function<void(BackendConfiguration&)> change;
  std::optional<std::string> message;  // absent: passes
  std::optional<std::string> field;
};

// Carries the parameter and nothing more; the configuration is built afresh inside the test body,
// so no edit leaks from one case into the next.
class ConfigurationValidation : public ::testing::TestWithParam<ConfigurationCase> {};

TEST_P(ConfigurationValidation, FailsAtTheFirstBrokenRule) {
  BackendConfiguration configuration = Valid();
  GetParam().change(configuration);
  // The absent message selects the accepting branch, and the early return keeps the dereference of
  // message below from running on an empty optional.
  if (!GetParam().message) {
    EXPECT_NO_THROW(Validate(configuration));
    return;
  }
  testing::ExpectInvalidArgument([&] { Validate(configuration); }, *GetParam().message, GetParam().field);
}

const char* const kSampleTime = "sample_time_s must be finite and positive";
// One text for two fields, hence the cases without a field name. Only the side length is bound by
// sign: a side length of 0.0 fails, while a base height of -0.5 passes and minus infinity does
// not.
const char* const kGeometry = "side_length_m must be positive and base_height_m must be finite";
// The interval is closed: 0.0 and 1.0 pass, 1.0000001 and NaN fail.
const char* const kThreshold = "probability_threshold must be in [0.0, 1.0]";
// The upper bound follows num_joints. With the default six joints, vectors of 0 and 7 angles fail
// and one of 6 passes; a vector of allowed length still fails when it holds an infinity.
const char* const kBaseAngles = "train_base_angles_rad must contain one through num_joints finite values";
// Shared with the payload test further down, so the configuration check and ValidateTcpPayloadMass
// are held to the same wording.
const char* const kPayload = "tcp_payload_mass_kg must be finite and nonnegative";
const char* const kWorkers = "residual_candidate_worker_count must be in [1, 4]";
const char* const kTiming = "impulse_timing must be 'instantaneous' or 'accrued_phase'";

// The rows follow the order in which the rules are expected to fire, and most touch a single
// field, with values on or just past a limit: 6 axes for 6 joints pass, 7 fail. Some results
// depend on defaults left in place. AllJointsPerAxis changes only the policy, yet the flag is the
// field reported, because the flag is true by default. NoJoints also leaves 5 axes for 0 joints,
// so it passes only if the joint count is checked before the axis count.
INSTANTIATE_TEST_SUITE_P(
    Fields, ConfigurationValidation,
    ::testing::Values(
        ConfigurationCase{"Default", [](BackendConfiguration& c) { c = BackendConfiguration(); }, kSampleTime,
                          "sample_time_s"},
        ConfigurationCase{"NanPeriod", [](BackendConfiguration& c) { c.sample_time_s = kNaN; }, kSampleTime,
                          "sample_time_s"},
        ConfigurationCase{"InfinitePeriod", [](BackendConfiguration& c) { c.sample_time_s = kInf; }, kSampleTime,
                          "sample_time_s"},
        ConfigurationCase{"ZeroPeriod", [](BackendConfiguration& c) { c.sample_time_s = 0.0; }, kSampleTime,
                          "sample_time_s"},
        ConfigurationCase{"TinyPeriod", [](BackendConfiguration& c) { c.sample_time_s = 1e-300; }, std::nullopt,
                          std::nullopt},
        ConfigurationCase{"NoBundle", [](BackendConfiguration& c) { c.model_directory.clear(); },
                          "model_directory must not be empty", "model_directory"},
        ConfigurationCase{"NoUrdf", [](BackendConfiguration& c) { c.urdf_filepath.clear(); },
                          "urdf_filepath must not be empty", "urdf_filepath"},
        ConfigurationCase{"NoJoints", [](BackendConfiguration& c) { c.num_joints = 0; },
                          "num_joints must be positive", "num_joints"},
        ConfigurationCase{"NoAxes", [](BackendConfiguration& c) { c.num_axes = 0; },
                          "num_axes must be in [1, num_joints]", "num_axes"},
        ConfigurationCase{"MoreAxesThanJoints", [](BackendConfiguration& c) { c.num_axes = 7; },
                          "num_axes must be in [1, num_joints]", "num_axes"},
        ConfigurationCase{"AxesEqualJoints", [](BackendConfiguration& c) { c.num_axes = 6; }, std::nullopt,
                          std::nullopt},
        ConfigurationCase{"ZeroSideLength", [](BackendConfiguration& c) { c.side_length_m = 0.0; }, kGeometry,
                          std::nullopt},
        ConfigurationCase{"InfiniteBaseHeight", [](BackendConfiguration& c) { c.base_height_m = -kInf; }, kGeometry,
                          std::nullopt},
        ConfigurationCase{"NegativeBaseHeight", [](BackendConfiguration& c) { c.base_height_m = -0.5; },
                          std::nullopt, std::nullopt},
        ConfigurationCase{"ThresholdZero", [](BackendConfiguration& c) { c.probability_threshold = 0.0; },
                          std::nullopt, std::nullopt},
        ConfigurationCase{"ThresholdOne", [](BackendConfiguration& c) { c.probability_threshold = 1.0; },
                          std::nullopt, std::nullopt},
        ConfigurationCase{"ThresholdAboveOne", [](BackendConfiguration& c) { c.probability_threshold = 1.0000001; },
                          kThreshold, "probability_threshold"},
        ConfigurationCase{"ThresholdNan", [](BackendConfiguration& c) { c.probability_threshold = kNaN; },
                          kThreshold, "probability_threshold"},
        ConfigurationCase{"AllJointsPerAxis",
                          [](BackendConfiguration& c) { c.shared_impulse_policy = SharedImpulsePolicy::PER_AXIS; },
                          "shared_impulse_shapes_all_joints requires a shared impulse policy",
                          "shared_impulse_shapes_all_joints"},
        ConfigurationCase{"AllJointsCombined",
                          [](BackendConfiguration& c) {
                            // The flag for shaping all joints is still true here, as in the
                            // per-axis case above; only the policy differs, which shows that the
                            // flag is accepted together with a shared policy.
                            c.shared_impulse_policy = SharedImpulsePolicy::COMBINE_ALL_MODES;
                          },
                          std::nullopt, std::nullopt},
        ConfigurationCase{"NoBaseAngles", [](BackendConfiguration& c) { c.train_base_angles_rad.resize(0); },
                          kBaseAngles, "train_base_angles_rad"},
        ConfigurationCase{"TooManyBaseAngles",
                          [](BackendConfiguration& c) { c.train_base_angles_rad = Eigen::VectorXd::Zero(7); },
                          kBaseAngles, "train_base_angles_rad"},
        ConfigurationCase{"InfiniteBaseAngle",
                          [](BackendConfiguration& c) { c.train_base_angles_rad = Vec({0.0, kInf}); }, kBaseAngles,
                          "train_base_angles_rad"},
        ConfigurationCase{"BaseAnglePerJoint",
                          [](BackendConfiguration& c) { c.train_base_angles_rad = Eigen::VectorXd::Zero(6); },
                          std::nullopt, std::nullopt},
        ConfigurationCase{"TwoElementTranslation",
                          [](BackendConfiguration& c) { c.feature_frame_translation_m = Vec({0.0, 0.1}); },
                          "feature_frame_translation_m must be a finite three-vector", "feature_frame_translation_m"},
        ConfigurationCase{"NanTranslation",
                          [](BackendConfiguration& c) { c.feature_frame_translation_m = Vec({0.0, kNaN, 0.0}); },
                          "feature_frame_translation_m must be a finite three-vector", "feature_frame_translation_m"},
        ConfigurationCase{"NegativeZeroPayload", [](BackendConfiguration& c) { c.tcp_payload_mass_kg = -0.0; },
                          std::nullopt, std::nullopt},
        ConfigurationCase{"NegativePayload", [](BackendConfiguration& c) { c.tcp_payload_mass_kg = -1e-12; },
                          kPayload, "tcp_payload_mass_kg"},
        ConfigurationCase{"NoWorkers", [](BackendConfiguration& c) { c.residual_candidate_worker_count = 0; },
                          kWorkers, "residual_candidate_worker_count"},
        ConfigurationCase{"FiveWorkers", [](BackendConfiguration& c) { c.residual_candidate_worker_count = 5; },
                          kWorkers, "residual_candidate_worker_count"},
        ConfigurationCase{"OneWorker", [](BackendConfiguration& c) { c.residual_candidate_worker_count = 1; },
                          std::nullopt, std::nullopt},
        ConfigurationCase{"AccruedPhase",
                          [](BackendConfiguration& c) { c.impulse_timing = runtime::ImpulseTiming::ACCRUED_PHASE; },
                          std::nullopt, std::nullopt},
        ConfigurationCase{"UnknownTiming",
                          [](BackendConfiguration& c) { c.impulse_timing = static_cast<runtime::ImpulseTiming>(2); },
                          kTiming, "impulse_timing"},
        ConfigurationCase{"WorkersBeforeTiming",
                          [](BackendConfiguration& c) {
                            // Both this and the timing below are invalid, and the worker message
                            // is the one expected, which pins the worker check ahead of the timing
                            // check.
                            c.residual_candidate_worker_count = 0;
                            c.impulse_timing = static_cast<runtime::ImpulseTiming>(-1);
                          },
                          kWorkers, "residual_candidate_worker_count"},
        ConfigurationCase{"SmoothingUnderASharedPolicy",
                          [](BackendConfiguration& c) { c.tap_schedule_smoothing = runtime::TapScheduleSmoothing(); },
                          "tap_schedule_smoothing requires the per_axis impulse policy", "tap_schedule_smoothing"},
        ConfigurationCase{"SmoothingPerAxis",
                          [](BackendConfiguration& c) {
                            c.shared_impulse_policy = SharedImpulsePolicy::PER_AXIS;
                            // Needed because the flag defaults to true and a per-axis policy would
                            // then be rejected by the earlier shared-policy rule, before smoothing
                            // is looked at.
                            c.shared_impulse_shapes_all_joints = false;
                            // A default-constructed smoothing record has to satisfy its own rules,
                            // otherwise this case would not pass.
                            c.tap_schedule_smoothing = runtime::TapScheduleSmoothing();
                          },
                          std::nullopt, std::nullopt},
        ConfigurationCase{"BadSmoothingPerAxis",
                          [](BackendConfiguration& c) {
                            c.shared_impulse_policy = SharedImpulsePolicy::PER_AXIS;
                            c.shared_impulse_shapes_all_joints = false;
                            // The optional must be given a value before the next line reaches
                            // through it; using the arrow on an empty optional is undefined
                            // behaviour.
                            c.tap_schedule_smoothing = runtime::TapScheduleSmoothing();
                            // The message expected for this names only the inner member, while the
                            // field expected is the dotted path from the configuration down to it.
                            c.tap_schedule_smoothing->blend_time_constant_s = 0.0;
                          },
                          "blend_time_constant_s must be positive and finite",
                          "tap_schedule_smoothing.blend_time_constant_s"},
        ConfigurationCase{"NearestCalibratedModes",
                          [](BackendConfiguration& c) { c.out_of_domain_modes = OutOfDomainModes::NEAREST_CALIBRATED; },
                          std::nullopt, std::nullopt},
        ConfigurationCase{"UnknownOutOfDomainModes",
                          [](BackendConfiguration& c) { c.out_of_domain_modes = static_cast<OutOfDomainModes>(2); },
                          "out_of_domain_modes must be 'as_inferred' or 'nearest_calibrated'", "out_of_domain_modes"},
        ConfigurationCase{"OnlyTheFirstFaultIsReported",
                          [](BackendConfiguration& c) {
                            // Zero joints, the untouched 5 axes and the threshold of 2.0 break
                            // several rules at once, but only the joint count, the earliest in
                            // order, may be reported.
                            c.num_joints = 0;
                            c.probability_threshold = 2.0;
                          },
                          "num_joints must be positive", "num_joints"}),
    [](const ::testing::TestParamInfo<ConfigurationCase>& info) { return info.param.name; });

// Pins the defaults themselves, without going through Validate. The table above leans on several
// of them: 6 joints and 5 axes set its limits, and the all-joints flag is valid by default only
// because AXIS0 counts as a shared policy. The doubles are compared exactly, since they are plain
// stored values and not results of arithmetic.
TEST(BackendConfiguration, DefaultsAreThoseOfTheRecord) {
  const BackendConfiguration c;
  EXPECT_EQ(c.num_axes, 5u);
  EXPECT_EQ(c.num_joints, 6u);
  EXPECT_EQ(c.side_length_m, 0.125);
  EXPECT_EQ(c.base_height_m, 0.29);
  EXPECT_EQ(c.probability_threshold, 0.5);
  EXPECT_EQ(c.shared_impulse_policy, SharedImpulsePolicy::AXIS0);
  EXPECT_TRUE(c.shared_impulse_shapes_all_joints);
  EXPECT_EQ(c.residual_path_scope, ResidualPathScope::SHAPED_AXES);
  EXPECT_FALSE(c.aligned_tail_require_zero_acceleration_region);
  EXPECT_EQ(c.train_base_angles_rad, Vec({0.0}));
  EXPECT_FALSE(c.feature_frame_translation_m);
  EXPECT_EQ(c.tcp_payload_mass_kg, 0.0);
  EXPECT_EQ(c.residual_candidate_worker_count, 4u);
  EXPECT_EQ(c.impulse_timing, runtime::ImpulseTiming::INSTANTANEOUS);
  EXPECT_FALSE(c.tap_schedule_smoothing);
  EXPECT_EQ(c.out_of_domain_modes, OutOfDomainModes::AS_INFERRED);
  const BackendCapabilities capabilities;
  EXPECT_TRUE(capabilities.native_backend_available);
  EXPECT_EQ(capabilities.impulse_timing, runtime::ImpulseTiming::INSTANTANEOUS);
  // Vector equality covers order as well as content, so instantaneous timing must come first.
  EXPECT_EQ(capabilities.supported_impulse_timings,
            (std::vector<runtime::ImpulseTiming>{runtime::ImpulseTiming::INSTANTANEOUS,
                                                 runtime::ImpulseTiming::ACCRUED_PHASE}));
}

// The pairs bracket a tolerance that grows with magnitude. Near 1.0 a gap of 5e-9 matches and 1e-7
// does not; near 0.0 the limit lies between 5e-11 and 2e-10. No single absolute bound fits both,
// as 5e-9 is accepted at 1.0 while the smaller 2e-10 is refused at 0.0.
TEST(InputChecks, SamplesMatchWithinTheContinuityTolerance) {
  EXPECT_TRUE(SamplesMatch(Vec({1.0}), Vec({1.0 + 5e-9})));
  EXPECT_FALSE(SamplesMatch(Vec({1.0}), Vec({1.0 + 1e-7})));
  EXPECT_TRUE(SamplesMatch(Vec({0.0}), Vec({5e-11})));
  EXPECT_FALSE(SamplesMatch(Vec({0.0}), Vec({2e-10})));
  EXPECT_TRUE(SamplesMatch(Eigen::VectorXd(), Eigen::VectorXd()));
  // Different lengths give a plain false and not an error, so a caller need not compare sizes
  // first.
  EXPECT_FALSE(SamplesMatch(Vec({1.0}), Vec({1.0, 1.0})));
  // NaN does not match even itself, so an undefined sample cannot count as a continuation of
  // another.
  EXPECT_FALSE(SamplesMatch(Vec({kNaN}), Vec({kNaN})));
}

TEST(InputChecks, WeightProfileMustBeAlignedAndWithinTheUnitInterval) {
  EXPECT_EQ(ValidateWeightProfile(Vec({0.0, 1.0, 0.5}), 3), Vec({0.0, 1.0, 0.5}));
  const char* const message = "vibration_shaping_weight_profile must be finite, aligned, and in [0.0, 1.0]";
  // In turn: just above one, one entry short of the 3 required, NaN, and just below zero. The
  // limits have no slack, as even -1e-300 is refused, and the one message serves for wrong length
  // and wrong value alike.
  for (const Eigen::VectorXd& bad : {Vec({0.0, 1.0000001, 0.5}), Vec({0.0, 1.0}), Vec({0.0, kNaN, 0.5}),
                                     Vec({-1e-300, 0.5, 0.5})}) {
    testing::ExpectInvalidArgument([&] { ValidateWeightProfile(bad, 3); }, message, "vibration_shaping_weight_profile");
  }
}

// Inputs that are wrong in both shape and content must report the shape. The same vector {1.0,
// NaN} is tried against length 3, giving the shape error, and then against length 2, where the
// finiteness error appears. The name passed in becomes both the start of the message and the
// reported field.
TEST(InputChecks, JointVectorAndMatrixShapeBeforeFiniteness) {
  testing::ExpectNativeError([] { ValidateJointVector(Vec({1.0, kNaN}), 3, "joint_angles_rad"); },
                             {ErrorCode::InvalidShape, "joint_angles_rad length must match num_joints. Expected shape (3,); got (2,).",
                              "joint_angles_rad", std::nullopt});
  testing::ExpectInvalidArgument([] { ValidateJointVector(Vec({1.0, kNaN}), 2, "q"); },
                                 "q must contain only finite values", "q");
  // The last argument demands at least one row, and the message then gains "with N >= 1". With
  // false, the next check accepts the same 0 by 2 matrix.
  testing::ExpectNativeError([] { ValidateJointMatrix(RowMajorMatrixXd(0, 2), 2, "command_rad", true); },
                             {ErrorCode::InvalidShape,
                              "command_rad must be shaped [N, num_joints]. Expected shape (N, 2) with N >= 1; got (0, 2).", "command_rad",
                              std::nullopt});
  EXPECT_NO_THROW(ValidateJointMatrix(RowMajorMatrixXd(0, 2), 2, "command_rad", false));
  // Three columns against two joints, with an infinity inside: the shape error wins. Once the
  // width is right, as in the check after this one, the infinity is what gets reported.
  testing::ExpectNativeError([] { ValidateJointMatrix(Rows({{kInf, 1.0, 2.0}}), 2, "command_rad", false); },
                             {ErrorCode::InvalidShape, "command_rad must be shaped [N, num_joints]. Expected shape (N, 2); got (1, 3).", "command_rad",
                              std::nullopt});
  testing::ExpectInvalidArgument([] { ValidateJointMatrix(Rows({{kInf, 1.0}}), 2, "states", true); },
                                 "states must contain only finite values", "states");
}

TEST(InputChecks, PayloadMassAndClosedSession) {
  // Negative zero compares equal to zero and so counts as nonnegative, whereas -1e-12 in the loop
  // below is refused: there is no rounding allowance.
  EXPECT_NO_THROW(ValidateTcpPayloadMass(-0.0));
  for (const double bad : {-1e-12, kNaN, kInf}) {
    testing::ExpectInvalidArgument([&] { ValidateTcpPayloadMass(bad); }, kPayload, "tcp_payload_mass_kg");
  }
  // The argument says whether the session is closed, so false passes and true throws.
  EXPECT_NO_THROW(EnsureOpen(false));
  testing::ExpectNativeError([] { EnsureOpen(true); }, ErrorCode::SessionClosed, "shaper core session is closed");
}

// numpy.gradient with edge_order=1 at a fixed spacing, written out.
TEST(SampleGradient, ForwardCentralBackwardDifferences) {
  // A half and the small whole numbers below are exact in binary, as are the quotients, so the
  // results can be compared with exact equality.
  const double dt = 0.5;
  // A single row has no neighbour to difference against and yields zeros; the next line shows that
  // no rows in gives no rows out.
  EXPECT_EQ(SampleGradient(Rows({{3.0, -1.0}}), dt), Rows({{0.0, 0.0}}));
  EXPECT_EQ(SampleGradient(RowMajorMatrixXd(0, 2), dt).rows(), 0);
  // With two rows there is no interior: the forward difference of the first and the backward
  // difference of the last are the same (2 - 1) / 0.5 = 2.
  EXPECT_EQ(SampleGradient(Rows({{1.0}, {2.0}}), dt), Rows({{2.0}, {2.0}}));
  const RowMajorMatrixXd x = Rows({{0.0, 1.0}, {1.0, 1.0}, {4.0, 0.0}, {9.0, -2.0}});
  // The first column works out to 2, 4, 8, 10 and the second to 0, -1, -3, -4. End rows divide by
  // one interval, 0.5, and inner rows by two, 1.0; mixing these up would double or halve the
  // nonzero entries.
  const RowMajorMatrixXd expected = Rows({{(1.0 - 0.0) / dt, 0.0},
                                         {(4.0 - 0.0) / (2 * dt), (0.0 - 1.0) / (2 * dt)},
                                         {(9.0 - 1.0) / (2 * dt), (-2.0 - 1.0) / (2 * dt)},
                                         {(9.0 - 4.0) / dt, (-2.0 - 0.0) / dt}});
  EXPECT_EQ(SampleGradient(x, dt), expected);
}

}  // namespace
}  // namespace vantrel::control::shaper::backend
