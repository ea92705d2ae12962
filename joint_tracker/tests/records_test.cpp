// Samples, trajectories and configurations: their checks and messages.

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "vantrel/joint_tracker/joint_tracker_config.h"
#include "vantrel/joint_tracker/joint_trajectory.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::joint_tracker {
namespace {

using vantrel::testing::ExpectStdError;

// Checks how trajectories and tracker configurations are validated, and which message wins when an
// input breaks more than one rule. Samples are built by a small helper and passed to the
// JointTrajectory constructor or to FromPositions, which must throw rather than produce an invalid
// object. A constructed trajectory is then compared with a joint count and a period through
// ValidateReferenceAgainstConfig. The configuration tests finish with how the list of modeled axes
// is resolved.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Velocities and accelerations left out stay as empty vectors, which is how a sample says it has
// none. The uniformity checks below rely on that difference between empty and filled.
JointSample Sample(std::vector<double> positions, double time_s, std::vector<double> velocities = {},
                   std::vector<double> accelerations = {}) {
  JointSample sample;
  sample.positions_rad = std::move(positions);
  sample.velocities_rad_s = std::move(velocities);
  sample.accelerations_rad_s2 = std::move(accelerations);
  sample.time_s = time_s;
  return sample;
}

// An empty trajectory has no joint count to compare, so it is accepted even though the
// configuration asks for 4 joints.
TEST(JointTrajectory, EmptyListGivesAnEmptyTrajectory) {
  const JointTrajectory empty(std::vector<JointSample>{});
  EXPECT_EQ(empty.sample_count(), 0u);
  EXPECT_EQ(empty.joint_count(), 0u);
  JointTrackerConfig config;
  config.num_joints = 4;
  config.sample_time_s = 0.01;
  EXPECT_NO_THROW(ValidateReferenceAgainstConfig(config.num_joints, empty, config.sample_time_s));
}

// One list of samples that the constructor must refuse, with the message of the check expected to
// stop it. The name also becomes the test's suffix, so it must be unique and free of spaces.
struct TrajectoryFailure {
  const char* name;
  std::vector<JointSample> samples;
  const char* message;
};

std::ostream& operator<<(std::ostream& out, const TrajectoryFailure& c) { return out << c.name; }

class JointTrajectoryRefuses : public ::testing::TestWithParam<TrajectoryFailure> {};

// The constructor does the checking, so building the object inside the lambda is the whole test.
TEST_P(JointTrajectoryRefuses, WithTheFirstFailingCheck) {
  ExpectStdError<std::invalid_argument>([&] { JointTrajectory trajectory(GetParam().samples); }, GetParam().message);
}

// The first sample sets the joint count and decides whether velocities and accelerations are
// present; later samples are held to it. A velocity row of the wrong length gets the count message
// (expected 1, got 2) because both samples do have velocities. The NaN time must be caught as
// non-finite before the order of times is compared.
INSTANTIATE_TEST_SUITE_P(
    Cases, JointTrajectoryRefuses,
    ::testing::Values(
        TrajectoryFailure{"no_joint", {Sample({}, 0.0)}, "JointTrajectory samples must contain at least one joint."},
        TrajectoryFailure{"nan_time_before_order", {Sample({1.0}, 1.0), Sample({1.0}, kNaN)},
                          "JointTrajectory sample must contain only finite values."},
        TrajectoryFailure{"infinite_position", {Sample({1.0, kInf}, 0.0)},
                          "JointTrajectory sample must contain only finite values."},
        TrajectoryFailure{"short_row", {Sample({1.0, 2.0}, 0.0), Sample({1.0}, 1.0)},
                          "JointTrajectory sample must match the joint count. Expected joint count 2; got 1."},
        TrajectoryFailure{"velocities_dropped", {Sample({1.0}, 0.0, {0.5}), Sample({1.0}, 1.0)},
                          "JointTrajectory velocity availability must be uniform across samples."},
        TrajectoryFailure{"velocities_of_wrong_length", {Sample({1.0}, 0.0, {0.5}), Sample({1.0}, 1.0, {0.5, 0.1})},
                          "JointTrajectory sample must match the joint count. Expected joint count 1; got 2."},
        TrajectoryFailure{"accelerations_added", {Sample({1.0}, 0.0), Sample({1.0}, 1.0, {}, {2.0})},
                          "JointTrajectory acceleration availability must be uniform across samples."},
        TrajectoryFailure{"equal_times", {Sample({1.0}, 0.5), Sample({2.0}, 0.5)},
                          "JointTrajectory sample timestamps must be strictly increasing."}),
    [](const ::testing::TestParamInfo<TrajectoryFailure>& info) { return std::string(info.param.name); });

TEST(JointTrajectory, FromPositionsStampsTimesAndChecksThePeriodFirst) {
  const JointTrajectory trajectory = JointTrajectory::FromPositions({{0.0, 1.0}, {2.0, 3.0}, {4.0, 5.0}}, 0.01);
  ASSERT_EQ(trajectory.sample_count(), 3u);
  EXPECT_EQ(trajectory.joint_count(), 2u);
  // Times start at 0 and advance by one period per row, so row 2 is stamped 2 × 0.01 = 0.02 s. The
  // comparison is exact, with no tolerance.
  EXPECT_EQ(trajectory.samples()[2].time_s, 2.0 * 0.01);
  EXPECT_EQ(trajectory.samples()[1].positions_rad, (std::vector<double>{2.0, 3.0}));
  EXPECT_TRUE(trajectory.samples()[1].velocities_rad_s.empty());
  for (double dt : {0.0, -0.01, kNaN, kInf}) {
    // The single row is empty and would be refused for having no joint, so the period's message
    // shows that the period is checked first.
    ExpectStdError<std::invalid_argument>([&] { JointTrajectory::FromPositions({{}}, dt); },
                                          "JointTrajectory sample_time_s must be finite and positive.");
  }
  // The empty first row sets a joint count of 0, and that is reported before the second row's
  // different length can be.
  ExpectStdError<std::invalid_argument>([] { JointTrajectory::FromPositions({{}, {1.0}}, 0.1); },
                                        "JointTrajectory samples must contain at least one joint.");
  ExpectStdError<std::invalid_argument>([] { JointTrajectory::FromPositions({{1.0}, {1.0, 2.0}}, 0.1); },
                                        "JointTrajectory sample must match the joint count. Expected joint count 1; got 2.");
  // No rows at all is not an error, unlike one row without joints.
  EXPECT_EQ(JointTrajectory::FromPositions({}, 0.1).sample_count(), 0u);
}

// At a period of 0.01, an error of 5e-12 (5e-10 of the period) passes and 2e-11 (2e-9 of it) does
// not, so the limit lies between these ratios. Times start at 1.0, where double rounding is around
// 1e-16 and can't tip either case.
TEST(ValidateReferenceAgainstConfig, SpacingToleranceIsRelativeToThePeriod) {
  const auto two = [](double step) {
    return JointTrajectory({Sample({0.0}, 1.0), Sample({0.0}, 1.0 + step)});
  };
  EXPECT_NO_THROW(ValidateReferenceAgainstConfig(1, two(0.01 + 5e-12), 0.01));
  ExpectStdError<std::invalid_argument>(
      [&] { ValidateReferenceAgainstConfig(1, two(0.01 + 2e-11), 0.01); },
      "JointTrajectory sample timestamps must be uniformly spaced by JointTrackerConfig.sample_time_s.");
  EXPECT_NO_THROW(ValidateReferenceAgainstConfig(1, two(3.7), 0.0));  // no period: any increasing times
  EXPECT_NO_THROW(ValidateReferenceAgainstConfig(0, two(0.01), 0.01));  // no joint count set
  // The spacing is right here, which leaves the joint count as the only mismatch.
  ExpectStdError<std::invalid_argument>([&] { ValidateReferenceAgainstConfig(2, two(0.01), 0.01); },
                                        "JointTrajectory joint count must match JointTrackerConfig. Expected joint count 2; got 1.");
}

// A configuration reduced to the three fields under test. Axes are signed, so a negative index can
// be expressed and must be refused.
struct ConfigFailure {
  std::uint64_t num_joints;
  std::vector<std::int32_t> axes;
  double sample_time_s;
  const char* message;
};

TEST(ValidateJointTrackerConfig, RefusesInItsOrder) {
  // Several cases break two rules to fix the order. Axis 5 of 2 joints is out of range, but the
  // negative period is reported first; {2, 2} is both out of range and duplicated, and the range
  // wins. With no joints, axis 0 gets the message asking for num_joints rather than the range
  // message.
  const ConfigFailure cases[] = {
      {2, {5}, -0.01, "JointTrackerConfig.sample_time_s must be finite and non-negative."},
      {2, {}, kNaN, "JointTrackerConfig.sample_time_s must be finite and non-negative."},
      {2, {2, 2}, 0.01, "JointTrackerConfig.modeled_axis_indices must be inside [0, num_joints)."},
      {2, {-1}, 0.01, "JointTrackerConfig.modeled_axis_indices must be inside [0, num_joints)."},
      {2, {1, 1}, 0.01, "JointTrackerConfig.modeled_axis_indices must not contain duplicate axes."},
      {0, {0}, 0.01, "JointTrackerConfig.num_joints is required when modeled axes are specified."},
  };
  for (const auto& c : cases) {
    JointTrackerConfig config;
    config.num_joints = c.num_joints;
    config.modeled_axis_indices = c.axes;
    config.sample_time_s = c.sample_time_s;
    ExpectStdError<std::invalid_argument>([&] { ValidateJointTrackerConfig(config); }, c.message);
  }
}

TEST(ValidateJointTrackerConfig, AnUnsetConfigurationIsValidAndModelsNothing) {
  const JointTrackerConfig config;
  EXPECT_NO_THROW(ValidateJointTrackerConfig(config));
  EXPECT_TRUE(ResolveModeledAxes(config).empty());
  JointTrackerConfig three;
  three.num_joints = 3;
  // An empty axis list means every joint, in ascending order.
  EXPECT_EQ(ResolveModeledAxes(three), (std::vector<std::int32_t>{0, 1, 2}));
  // An explicit list is returned in the order given, not sorted, so callers can rely on position i
  // matching the i-th listed axis.
  three.modeled_axis_indices = {2, 0};
  EXPECT_EQ(ResolveModeledAxes(three), (std::vector<std::int32_t>{2, 0}));
}

}  // namespace
}  // namespace vantrel::joint_tracker
