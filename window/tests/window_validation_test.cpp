/*
 * Checks that the window validators accept well-formed records and refuse broken ones with the
 * expected message. Builder functions return a valid record, each table case applies one change to
 * a fresh copy, and the validator must then report the first check that fails. Cases that break
 * two fields at once fix the order of the checks, which differs between record types. Slices,
 * payloads, trajectory windows and shaped windows are expected to throw std::invalid_argument,
 * while the task-space records go through a separate helper for native errors.
 */
#include "vantrel/control/window/window_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "vantrel/testing/expect_error.h"

namespace vantrel::control::window {
namespace {

using native::RowMajorMatrixXd;
using vantrel::testing::ExpectInvalidArgument;
using vantrel::testing::ExpectStdError;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinity equals itself and compares normally, so a check that looks only for NaN would miss it.
// The cases use both values to hold the validators to full finiteness.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Three rows of two joints at global indices [5, 8), every optional field
// present: valid as it stands.
WindowPayload ValidPayload() {
  WindowPayload payload;
  payload.positions = RowMajorMatrixXd::Constant(3, 2, 0.5);
  payload.velocities = RowMajorMatrixXd::Zero(3, 2);
  payload.accelerations = RowMajorMatrixXd::Zero(3, 2);
  payload.time_s = Eigen::Vector3d(0.0, 0.01, 0.02);
  // The range length must equal the row count, here 8 - 5 = 3. Starting above zero makes sure the
  // difference is compared, not stop_index alone.
  payload.start_index = 5;
  payload.stop_index = 8;
  payload.compute_time_s = 0.001;
  payload.metadata["anything"] = "is not checked";
  return payload;
}

// Rows × cols zeros at [7, 7 + rows), no optional fields.
WindowPayload MakeEmpty(Eigen::Index rows, Eigen::Index cols) {
  WindowPayload payload;
  payload.positions = RowMajorMatrixXd::Zero(rows, cols);
  payload.start_index = 7;
  // Eigen's row count is signed and the indices are not, hence the cast. With zero rows both
  // indices are 7, which is the only valid range for an empty window.
  payload.stop_index = 7 + static_cast<std::size_t>(rows);
  return payload;
}

// Lets one payload be run through both validators. The braces fill WindowSlice by position, so
// this order must follow that of its members. compute_time_s is left out, which is why its checks
// are tested on the payload alone.
WindowSlice SliceOf(const WindowPayload& payload) {
  return WindowSlice{payload.positions, payload.velocities, payload.accelerations, payload.time_s,
                     payload.start_index, payload.stop_index, payload.metadata};
}

// The change is applied to a fresh valid payload, so whatever it breaks is the only reason for the
// failure. The name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits or underscores.
struct SampledCase {
  std::string name;
  std::function<void(WindowPayload&)> change;
  std::string message;
};

class SliceAndPayloadChecks : public ::testing::TestWithParam<SampledCase> {};

// Each case runs against both validators and expects the same message, so their shared checks must
// keep the same wording and order.
TEST_P(SliceAndPayloadChecks, TheFirstFailedCheckNamesItself) {
  WindowPayload payload = ValidPayload();
  GetParam().change(payload);
  ExpectStdError<std::invalid_argument>([&] { ValidateWindowSlice(SliceOf(payload)); }, GetParam().message);
  ExpectStdError<std::invalid_argument>([&] { ValidateWindowPayload(payload); }, GetParam().message);
}

// The rows follow the order of the checks: columns, finite positions, range, velocities,
// accelerations, time. A companion matrix is tried with a wrong shape and with a bad value,
// because the two have different messages.
INSTANTIATE_TEST_SUITE_P(
    Steps, SliceAndPayloadChecks,
    ::testing::Values(
        SampledCase{"NoColumns", [](WindowPayload& p) { p.positions.resize(3, 0); },
                    "positions must have at least one column."},
        SampledCase{"PositionNaN", [](WindowPayload& p) { p.positions(2, 1) = kNaN; }, "positions must be finite."},
        SampledCase{"StopBeforeStart",
                    [](WindowPayload& p) {
                      // Only the positions shrink to zero rows. The velocities, accelerations and
                      // stamps keep three, so they no longer match either, yet the range must be
                      // reported first.
                      p.positions.resize(0, 2);
                      p.start_index = 5;
                      // With unsigned indices 3 - 5 would wrap to a huge number, so the order of
                      // the two has its own check and message ahead of the length comparison.
                      p.stop_index = 3;
                    },
                    "stop_index must be greater than or equal to start_index."},
        SampledCase{"RangeTooLong", [](WindowPayload& p) { p.stop_index = 9; },
                    "The global half-open range must match the position row count."},
        // The range comes before the companions.
        SampledCase{"RangeBeforeVelocity",
                    [](WindowPayload& p) {
                      // The range 9 - 5 = 4 disagrees with three rows, and the velocity is bad
                      // too. Moving the companion checks ahead of the range check would change the
                      // message and fail this case.
                      p.stop_index = 9;
                      (*p.velocities)(0, 0) = kNaN;
                    },
                    "The global half-open range must match the position row count."},
        SampledCase{"VelocityExtraColumn", [](WindowPayload& p) { p.velocities = RowMajorMatrixXd::Zero(3, 3); },
                    "velocities must match the positions shape."},
        SampledCase{"VelocityNaN", [](WindowPayload& p) { (*p.velocities)(1, 0) = kNaN; },
                    "velocities must be finite."},
        SampledCase{"AccelerationMissingRow",
                    [](WindowPayload& p) { p.accelerations = RowMajorMatrixXd::Zero(2, 2); },
                    "accelerations must match the positions shape."},
        SampledCase{"AccelerationInfinite", [](WindowPayload& p) { (*p.accelerations)(2, 1) = -kInf; },
                    "accelerations must be finite."},
        SampledCase{"TimeTooShort", [](WindowPayload& p) { p.time_s = Eigen::Vector2d(0.0, 0.01); },
                    "time_s must match the positions row count."},
        SampledCase{"TimeNaN", [](WindowPayload& p) { (*p.time_s)[1] = kNaN; }, "time_s must be finite."}),
    [](const auto& info) { return info.param.name; });

// The value -1e-300 shows that no tolerance is allowed below zero, however small the amount.
TEST(PayloadValidation, ComputeTimeMustBeFiniteAndNotNegative) {
  for (double bad : {-1e-300, kNaN, kInf}) {
    WindowPayload payload = ValidPayload();
    payload.compute_time_s = bad;
    ExpectStdError<std::invalid_argument>([&] { ValidateWindowPayload(payload); },
                                          "compute_time_s must be finite and non-negative.");
  }
  // Negative zero compares equal to zero, so it counts as non-negative. A check on the sign bit
  // would wrongly refuse it.
  WindowPayload negative_zero = ValidPayload();
  negative_zero.compute_time_s = -0.0;
  EXPECT_NO_THROW(ValidateWindowPayload(negative_zero));
}

// Zero rows are allowed as long as the range is empty as well, here [7, 7). The column count must
// still be at least one, so a 0 by 0 matrix is refused although its range matches.
TEST(PayloadValidation, AnEmptyWindowNeedsAColumnAndEqualIndices) {
  WindowPayload empty = MakeEmpty(0, 2);
  EXPECT_NO_THROW(ValidateWindowPayload(empty));
  EXPECT_NO_THROW(ValidateWindowSlice(SliceOf(empty)));
  ExpectStdError<std::invalid_argument>([&] { ValidateWindowPayload(MakeEmpty(0, 0)); },
                                        "positions must have at least one column.");
}

// Guards the starting point of the table above: if the builder's record were itself invalid, the
// cases could fail for a reason other than their own change.
TEST(PayloadValidation, AValidRecordPassesUnchanged) {
  const WindowPayload payload = ValidPayload();
  EXPECT_NO_THROW(ValidateWindowPayload(payload));
  EXPECT_NO_THROW(ValidateWindowSlice(SliceOf(payload)));
}

// Four commands of two joints at [10, 14), valid as it stands.
TrajectoryWindow ValidTrajectoryWindow() {
  TrajectoryWindow window;
  window.command = RowMajorMatrixXd::Constant(4, 2, 0.1);
  // Five columns against two joints: the states need one row per command, but their width is
  // independent of the joint count.
  window.states = RowMajorMatrixXd::Zero(4, 5);
  window.command_velocity = RowMajorMatrixXd::Zero(4, 2);
  window.command_acceleration = RowMajorMatrixXd::Zero(4, 2);
  window.time_s = Eigen::Vector4d(0.0, 0.1, 0.2, 0.3);
  window.start_index = 10;
  window.stop_index = 14;
  // The weights include both 0.0 and 1.0, so the ends of the allowed interval are shown to be
  // valid.
  window.vibration_shaping_weight_profile = Eigen::Vector4d(0.0, 0.5, 1.0, 1.0);
  return window;
}

struct TrajectoryWindowCase {
  std::string name;
  std::function<void(TrajectoryWindow&)> change;
  std::string message;  // empty: the window stays valid
};

class TrajectoryWindowChecks : public ::testing::TestWithParam<TrajectoryWindowCase> {};

// One table holds both refusals and accepted variations. A case with an empty message must pass
// without throwing, and any other must give its message.
TEST_P(TrajectoryWindowChecks, FollowTheirOrder) {
  TrajectoryWindow window = ValidTrajectoryWindow();
  GetParam().change(window);
  if (GetParam().message.empty()) {
    EXPECT_NO_THROW(ValidateTrajectoryWindow(window));
  } else {
    ExpectStdError<std::invalid_argument>([&] { ValidateTrajectoryWindow(window); }, GetParam().message);
  }
}

// The same text covers a wrong length, a value outside the interval and NaN, so the cases that use
// it are told apart by name only.
const std::string kProfileMessage =
    "vibration_shaping_weight_profile must contain one finite value in [0, 1] per command.";

// A stop before the start, 6 against 10, gets the same message as a wrong length here, unlike in a
// payload. States with no columns count as empty, so their row count is ignored and even nine rows
// pass. Profile values of 1.0000001 and -1e-12 are refused, so the interval has no tolerance.
// Where resize leaves new entries unset, the case stays predictable because shape and value faults
// share one message.
INSTANTIATE_TEST_SUITE_P(
    Steps, TrajectoryWindowChecks,
    ::testing::Values(
        TrajectoryWindowCase{"CommandWithoutColumns", [](TrajectoryWindow& w) { w.command.resize(4, 0); },
                             "command must be a finite sample-major matrix."},
        TrajectoryWindowCase{"CommandNaN", [](TrajectoryWindow& w) { w.command(3, 1) = kNaN; },
                             "command must be a finite sample-major matrix."},
        TrajectoryWindowCase{"RangeBeforeVelocity",
                             [](TrajectoryWindow& w) {
                               // The range is now 13 - 10 = 3 against four commands, and the
                               // velocity shape is wrong as well. The range message must win.
                               w.stop_index = 13;
                               w.command_velocity.resize(1, 1);
                             },
                             "The trajectory range must match the command row count."},
        TrajectoryWindowCase{"StopBeforeStart", [](TrajectoryWindow& w) { w.stop_index = 6; },
                             "The trajectory range must match the command row count."},
        TrajectoryWindowCase{"VelocityShape", [](TrajectoryWindow& w) { w.command_velocity.resize(4, 3); },
                             "command_velocity must be finite and match the command shape."},
        TrajectoryWindowCase{"AccelerationNaN", [](TrajectoryWindow& w) { w.command_acceleration(0, 0) = kNaN; },
                             "command_acceleration must be finite and match the command shape."},
        TrajectoryWindowCase{"StatesShortOfARow",
                             [](TrajectoryWindow& w) { w.states = RowMajorMatrixXd::Zero(3, 3); },
                             "states must be empty or finite with one row per command."},
        TrajectoryWindowCase{"StatesInfinite", [](TrajectoryWindow& w) { w.states(1, 4) = kInf; },
                             "states must be empty or finite with one row per command."},
        TrajectoryWindowCase{"StatesWithoutColumns", [](TrajectoryWindow& w) { w.states.resize(4, 0); }, ""},
        TrajectoryWindowCase{"StatesWithoutColumnsAnyRows", [](TrajectoryWindow& w) { w.states.resize(9, 0); }, ""},
        TrajectoryWindowCase{"TimeTooLong", [](TrajectoryWindow& w) { w.time_s = Eigen::VectorXd::Zero(5); },
                             "time_s must be finite with one value per command."},
        TrajectoryWindowCase{"TimeNaN", [](TrajectoryWindow& w) { w.time_s[2] = kNaN; },
                             "time_s must be finite with one value per command."},
        TrajectoryWindowCase{"ProfileAboveOne",
                             [](TrajectoryWindow& w) { (*w.vibration_shaping_weight_profile)[1] = 1.0000001; },
                             kProfileMessage},
        TrajectoryWindowCase{"ProfileNegative",
                             [](TrajectoryWindow& w) { (*w.vibration_shaping_weight_profile)[1] = -1e-12; },
                             kProfileMessage},
        TrajectoryWindowCase{"ProfileNaN",
                             [](TrajectoryWindow& w) { (*w.vibration_shaping_weight_profile)[1] = kNaN; },
                             kProfileMessage},
        TrajectoryWindowCase{"ProfileTooShort",
                             [](TrajectoryWindow& w) { w.vibration_shaping_weight_profile = Eigen::Vector3d::Ones(); },
                             kProfileMessage},
        TrajectoryWindowCase{"NoProfile", [](TrajectoryWindow& w) { w.vibration_shaping_weight_profile.reset(); },
                             ""}),
    [](const auto& info) { return info.param.name; });

// Three shaped rows of two joints at [0, 3), valid as it stands.
ShapedTrajectoryWindow ValidShapedWindow() {
  ShapedTrajectoryWindow window;
  window.positions = RowMajorMatrixXd::Constant(3, 2, 1.0);
  window.velocities = RowMajorMatrixXd::Zero(3, 2);
  window.accelerations = RowMajorMatrixXd::Zero(3, 2);
  window.time_s = Eigen::Vector3d(0.0, 0.01, 0.02);
  // start_index keeps its default, so this range matches the three rows only while that default is
  // 0.
  window.stop_index = 3;
  window.is_tail = true;
  window.compute_time_s = 0.5;
  return window;
}

// Every case in this table is a refusal, so an empty message has no special meaning here. The
// accepted window has its own test below.
struct ShapedWindowCase {
  std::string name;
  std::function<void(ShapedTrajectoryWindow&)> change;
  std::string message;
};

class ShapedWindowChecks : public ::testing::TestWithParam<ShapedWindowCase> {};

TEST_P(ShapedWindowChecks, FollowTheirOrder) {
  ShapedTrajectoryWindow window = ValidShapedWindow();
  GetParam().change(window);
  ExpectStdError<std::invalid_argument>([&] { ValidateShapedTrajectoryWindow(window); }, GetParam().message);
}

// Velocities and accelerations are plain matrices here, not optional ones, so an empty 0 by 0
// velocity matrix is a shape error rather than a missing field. Shape and value faults share one
// message per field.
INSTANTIATE_TEST_SUITE_P(
    Steps, ShapedWindowChecks,
    ::testing::Values(
        ShapedWindowCase{"PositionsWithoutColumns", [](ShapedTrajectoryWindow& w) { w.positions.resize(3, 0); },
                         "positions must be a finite sample-major matrix."},
        ShapedWindowCase{"PositionNaN", [](ShapedTrajectoryWindow& w) { w.positions(0, 1) = kNaN; },
                         "positions must be a finite sample-major matrix."},
        ShapedWindowCase{"VelocityShape", [](ShapedTrajectoryWindow& w) { w.velocities.resize(0, 0); },
                         "velocities must be finite and match the positions shape."},
        ShapedWindowCase{"AccelerationInfinite", [](ShapedTrajectoryWindow& w) { w.accelerations(2, 0) = kInf; },
                         "accelerations must be finite and match the positions shape."},
        // Unlike the slice, the time comes before the range.
        ShapedWindowCase{"TimeBeforeRange",
                         [](ShapedTrajectoryWindow& w) {
                           // Two stamps for three rows and a range of seven are both wrong, and
                           // the time must be named. Swapping those two checks would fail this
                           // case.
                           w.time_s = Eigen::Vector2d::Zero();
                           w.stop_index = 7;
                         },
                         "time_s must be finite with one value per position."},
        ShapedWindowCase{"RangeTooLong", [](ShapedTrajectoryWindow& w) { w.stop_index = 4; },
                         "The shaped range must match the position row count."},
        ShapedWindowCase{"ComputeTimeNegative", [](ShapedTrajectoryWindow& w) { w.compute_time_s = -0.25; },
                         "compute_time_s must be finite and non-negative."}),
    [](const auto& info) { return info.param.name; });

// Confirms the base window that the table modifies, so that a refusal there comes from the change
// and not from the builder.
TEST(ShapedWindowValidation, AValidWindowPasses) { EXPECT_NO_THROW(ValidateShapedTrajectoryWindow(ValidShapedWindow())); }

// Four task-space samples of three joints with orientations, valid as it
// stands.
TaskSpaceShapedTrajectory ValidTaskSpaceTrajectory() {
  TaskSpaceShapedTrajectory trajectory;
  trajectory.positions = RowMajorMatrixXd::Constant(4, 3, 0.2);
  // Each row has length 4, since four squares of 2.0 add up to 16. The validator looks at shape
  // and finiteness, not at the norm.
  trajectory.orientations = RowMajorMatrixXd::Constant(4, 4, 2.0);  // need not be unit quaternions
  trajectory.velocities = RowMajorMatrixXd::Zero(4, 3);
  trajectory.accelerations = RowMajorMatrixXd::Zero(4, 3);
  // The joint positions set the joint count J, and the joint velocities and accelerations must
  // then have the same width. J is three here, the same as the task-space width, so a case with
  // another J is needed to tell the two apart.
  trajectory.joint_positions = RowMajorMatrixXd::Zero(4, 3);
  trajectory.joint_velocities = RowMajorMatrixXd::Zero(4, 3);
  trajectory.joint_accelerations = RowMajorMatrixXd::Zero(4, 3);
  trajectory.time_s = Eigen::Vector4d(0.0, 0.1, 0.1, 0.3);  // equal stamps pass
  return trajectory;
}

struct TaskSpaceCase {
  std::string name;
  std::function<void(TaskSpaceShapedTrajectory&)> change;
  std::string message;  // empty: the trajectory stays valid
};

class TaskSpaceChecks : public ::testing::TestWithParam<TaskSpaceCase> {};

// Uses a different helper from the tests above because these validators report native errors.
// Callers that catch one kind should not assume the other.
TEST_P(TaskSpaceChecks, FollowTheirOrderAsNativeErrors) {
  TaskSpaceShapedTrajectory trajectory = ValidTaskSpaceTrajectory();
  GetParam().change(trajectory);
  if (GetParam().message.empty()) {
    EXPECT_NO_THROW(ValidateTaskSpaceShapedTrajectory(trajectory));
  } else {
    ExpectInvalidArgument([&] { ValidateTaskSpaceShapedTrajectory(trajectory); }, GetParam().message);
  }
}

// One sample of everything: valid without an ordering check.
void MakeSingleSample(TaskSpaceShapedTrajectory& t) {
  // conservativeResize keeps the first row. A plain resize to a new size would leave the entries
  // unset, and they might then fail the finite check.
  t.positions.conservativeResize(1, 3);
  // Orientations are optional, so they can be dropped instead of cut. Left as they were, their
  // four rows would no longer match the single sample.
  t.orientations.reset();
  t.velocities.conservativeResize(1, 3);
  t.accelerations.conservativeResize(1, 3);
  t.joint_positions.conservativeResize(1, 3);
  t.joint_velocities.conservativeResize(1, 3);
  t.joint_accelerations.conservativeResize(1, 3);
  t.time_s.conservativeResize(1);
}

// Shape and value faults share one message per field, so entries left unset by resize cannot
// change the result. The falling stamp makes the times 0.0, 0.1, 0.1, 0.05, where only the last
// step goes down.
INSTANTIATE_TEST_SUITE_P(
    Steps, TaskSpaceChecks,
    ::testing::Values(
        TaskSpaceCase{"NoSamples",
                      [](TaskSpaceShapedTrajectory& t) {
                        // Everything is reset, then the positions get the right width but no rows.
                        // Unlike a window payload, a task-space trajectory with zero samples is
                        // refused.
                        t = TaskSpaceShapedTrajectory{};
                        t.positions.resize(0, 3);
                      },
                      "task-space positions must be finite and shaped [N, 3]."},
        TaskSpaceCase{"PositionsOfFourColumns", [](TaskSpaceShapedTrajectory& t) { t.positions.resize(4, 4); },
                      "task-space positions must be finite and shaped [N, 3]."},
        TaskSpaceCase{"VelocitiesShort", [](TaskSpaceShapedTrajectory& t) { t.velocities.resize(3, 3); },
                      "task-space velocities has an invalid shape or value."},
        TaskSpaceCase{"AccelerationNaN", [](TaskSpaceShapedTrajectory& t) { t.accelerations(1, 1) = kNaN; },
                      "task-space accelerations has an invalid shape or value."},
        TaskSpaceCase{"OrientationsOfThreeColumns",
                      [](TaskSpaceShapedTrajectory& t) { t.orientations = RowMajorMatrixXd::Zero(4, 3); },
                      "task-space orientations has an invalid shape or value."},
        TaskSpaceCase{"NoOrientations", [](TaskSpaceShapedTrajectory& t) { t.orientations.reset(); }, ""},
        TaskSpaceCase{"NoJoints", [](TaskSpaceShapedTrajectory& t) { t.joint_positions.resize(4, 0); },
                      "task-space joint positions must be finite and shaped [N, J]."},
        TaskSpaceCase{"JointVelocitiesOtherJ", [](TaskSpaceShapedTrajectory& t) { t.joint_velocities.resize(4, 2); },
                      "task-space joint velocities has an invalid shape or value."},
        TaskSpaceCase{"JointAccelerationInfinite",
                      [](TaskSpaceShapedTrajectory& t) { t.joint_accelerations(3, 2) = kInf; },
                      "task-space joint accelerations has an invalid shape or value."},
        TaskSpaceCase{"TimeMisaligned", [](TaskSpaceShapedTrajectory& t) { t.time_s.resize(5); },
                      "task-space time must be finite and aligned with positions."},
        TaskSpaceCase{"TimeDecreasing", [](TaskSpaceShapedTrajectory& t) { t.time_s[3] = 0.05; },
                      "task-space time must be nondecreasing."},
        TaskSpaceCase{"OneSample", MakeSingleSample, ""}),
    [](const auto& info) { return info.param.name; });

// Starts from a valid window and breaks a copy in two places for each of the first two steps, so
// each message also proves which check runs first.
TEST(TaskSpaceWindowValidation, ChecksTheTrajectoryThenRangeThenComputeTime) {
  // The range is 24 - 20 = 4, matching the four samples, and a compute time of exactly 0.0 is
  // accepted.
  TaskSpaceShapedWindow window{ValidTaskSpaceTrajectory(), 20, 24, false, 0.0};
  EXPECT_NO_THROW(ValidateTaskSpaceShapedWindow(window));

  TaskSpaceShapedWindow bad_trajectory = window;
  bad_trajectory.trajectory.time_s[3] = -1.0;
  // A stop of 2 against a start of 20 breaks the range too, but the falling time stamp inside the
  // trajectory must be reported first.
  bad_trajectory.stop_index = 2;
  ExpectInvalidArgument([&] { ValidateTaskSpaceShapedWindow(bad_trajectory); },
                        "task-space time must be nondecreasing.");

  TaskSpaceShapedWindow bad_range = window;
  // 25 - 20 = 5 does not match four samples. The compute time is NaN as well, so the range message
  // shows that the range is checked before it.
  bad_range.stop_index = 25;
  bad_range.compute_time_s = kNaN;
  ExpectInvalidArgument([&] { ValidateTaskSpaceShapedWindow(bad_range); },
                        "task-space window range must match its sample count.");

  TaskSpaceShapedWindow bad_time = window;
  // Only the compute time is wrong here, so its check is reached after the trajectory and the
  // range have passed.
  bad_time.compute_time_s = -1.0;
  ExpectInvalidArgument([&] { ValidateTaskSpaceShapedWindow(bad_time); },
                        "task-space compute_time_s must be finite and nonnegative.");
}

}  // namespace
}  // namespace vantrel::control::window
