// The windowing service on a runtime whose shaper is a pure delay: how a
// command is cut into windows, which requests are refused and when, and the
// rows that stitch and cut windows. The plain-mode stream itself is in
// plain_stream_test.cpp.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "delay_window_runtime.h"
#include "plain_window_request.h"
#include "vantrel/control/shaper/windowing_service.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/matrix_values.h"
#include "vantrel/testing/window_streams.h"
#include "vantrel/util/timing/joint_trajectory.h"
#include "shaper_window_buffer.h"
#include "window_rows.h"

namespace vantrel::control::shaper {
namespace {

using native::RowMajorMatrixXd;
using fakes::Curve;
using fakes::DelayWindowRuntime;
using fakes::PlainRequest;
using testing::Rows;
using testing::Vec;
using window::ShapedTrajectoryWindow;

// Drives the service on a fake runtime along two paths: MakeTrajectoryWindows, which cuts a
// command and returns the windows, and CreateWindowedBuffer, which opens a stream and resets the
// runtime on the way. Refusals fall on either side of that reset: scalar settings are rejected
// before it, the command and its companion arrays after it, and the reset count and diagnostics
// revision show which side was reached. The remaining tests cover construction, moving a service,
// and the helpers that stack, slice and count window rows.
constexpr double kDt = fakes::kCurveSampleTimeS;
constexpr std::size_t kJoints = fakes::kCurveJoints;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Reduces windows to half-open [start, stop) index pairs, so a whole cut can be compared with a
// table row in one assertion.
std::vector<std::pair<std::size_t, std::size_t>> Ranges(const std::vector<window::TrajectoryWindow>& windows) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (const auto& window : windows) ranges.emplace_back(window.start_index, window.stop_index);
  return ranges;
}

// --- Cutting a command ------------------------------------------------------------------

struct CutCase {
  const char* name;
  Eigen::Index rows;
  double window_s;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
};

class WindowCut : public ::testing::TestWithParam<CutCase> {};

// Passes in just the command, the profile and the length, so the derivatives and times compared
// here are the ones the service works out itself. Each window must equal the same rows sliced from
// the full arrays.
TEST_P(WindowCut, WindowsCoverTheCommandAndASingleLastSampleJoinsItsNeighbour) {
  const CutCase& c = GetParam();
  DelayWindowRuntime runtime(kDt, kJoints, 3);
  WindowingService service(runtime, nullptr);
  const RowMajorMatrixXd command = Curve(c.rows);
  // A ramp gives neighbouring samples different weights, so a slice taken one row off would not
  // match. For a single row, Eigen's LinSpaced returns the high end, 1.0, which is still a valid
  // weight.
  const Eigen::VectorXd profile = Eigen::VectorXd::LinSpaced(c.rows, 0.0, 1.0);
  const std::vector<window::TrajectoryWindow> windows =
      service.MakeTrajectoryWindows(command, std::nullopt, std::nullopt, std::nullopt, profile, c.window_s);
  // Stops the case on a wrong cut, because the loop below slices by the returned indices and could
  // agree with them even if they were not the expected ones.
  ASSERT_EQ(Ranges(windows), c.ranges);
  // Both differences are taken over the whole command and sliced afterwards. Differencing inside
  // each window would lose the neighbour across a cut and could change the values at window edges.
  const RowMajorMatrixXd velocity = util::timing::SampleAlignedFirstDifference(command, kDt);
  const RowMajorMatrixXd acceleration = util::timing::SampleAlignedFirstDifference(velocity, kDt);
  for (const auto& window : windows) {
    const auto first = static_cast<Eigen::Index>(window.start_index);
    const auto rows = static_cast<Eigen::Index>(window.stop_index - window.start_index);
    EXPECT_EQ(window.command, command.middleRows(first, rows));
    EXPECT_EQ(window.states, command.middleRows(first, rows));
    EXPECT_EQ(window.command_velocity, velocity.middleRows(first, rows));
    EXPECT_EQ(window.command_acceleration, acceleration.middleRows(first, rows));
    // Times run on from the start of the command: a window that begins at row 4 begins at 0.04 s,
    // not at zero.
    EXPECT_EQ(window.time_s, testing::UniformTimes(static_cast<double>(first) * kDt, kDt, rows));
    EXPECT_EQ(*window.vibration_shaping_weight_profile, profile.segment(first, rows));
    EXPECT_TRUE(window.should_shape);
  }
}

// The rows left after the full windows decide the end. Ten rows in fours leave two, which form
// their own window; nine leave one, which is absorbed to give {4, 9}. A lone sample without a
// neighbour stays {0, 1}. In the last case 0.004 s is 0.4 of a sample, which rounds to zero and is
// raised to one, so rows are cut singly until the final two are joined.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowCut,
    ::testing::Values(CutCase{"TenByFour", 10, 0.04, {{0, 4}, {4, 8}, {8, 10}}},
                      CutCase{"NineByFour", 9, 0.04, {{0, 4}, {4, 9}}},
                      CutCase{"FiveByFour", 5, 0.04, {{0, 5}}}, CutCase{"ThreeByFour", 3, 0.04, {{0, 3}}},
                      CutCase{"OneSample", 1, 0.04, {{0, 1}}},
                      // 0.035 s is 3.5 samples: halves round away from zero.
                      CutCase{"HalfSampleRoundsUp", 9, 0.035, {{0, 4}, {4, 9}}},
                      CutCase{"BelowHalfASample", 5, 0.004, {{0, 1}, {1, 2}, {2, 3}, {3, 5}}}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// The times are unevenly spaced, so rebuilding them from the sample period would fail the
// comparison. Six rows at 0.03 s make two windows of three, and the second is compared because its
// slice starts away from row zero.
TEST(WindowCut, GivenDerivativesAndTimesAreCutAsGiven) {
  DelayWindowRuntime runtime(kDt, kJoints, 3);
  WindowingService service(runtime, nullptr);
  const RowMajorMatrixXd command = Curve(6);
  const RowMajorMatrixXd velocity = command * 2.0;
  const RowMajorMatrixXd acceleration = command * -3.0;
  const Eigen::VectorXd time = Vec({0.0, 0.5, 0.7, 2.0, 2.1, 9.0});
  const auto windows = service.MakeTrajectoryWindows(command, velocity, acceleration, time, std::nullopt, 0.03);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[1].command_velocity, velocity.bottomRows(3));
  EXPECT_EQ(windows[1].command_acceleration, acceleration.bottomRows(3));
  EXPECT_EQ(windows[1].time_s, time.tail(3));
  EXPECT_FALSE(windows[0].vibration_shaping_weight_profile);
}

// --- Refusals -------------------------------------------------------------------------------

struct CommandRefusal {
  const char* name;
  // Takes the runtime as well as the request, since the generated states come from the runtime and
  // one case has to spoil them there.
  std::function<void(ShaperWindowRequest&, DelayWindowRuntime&)> change;
  std::string message;
};

class CommandRefusals : public ::testing::TestWithParam<CommandRefusal> {};

// The command is checked after the reset: the runtime has been reset and the
// last diagnostics emptied even though the stream is refused.
TEST_P(CommandRefusals, ComeAfterTheResetInOrder) {
  DelayWindowRuntime runtime(kDt, kJoints, 3);
  WindowingService service(runtime, nullptr);
  ShaperWindowRequest request = PlainRequest(8, 0.03);
  GetParam().change(request, runtime);
  // Read before the call, so the later check measures a single step whatever number the service
  // starts from.
  const std::uint64_t revision = service.LastResidualSwitchDiagnosticsRevision();
  testing::ExpectInvalidArgument([&] { service.CreateWindowedBuffer(request); }, GetParam().message);
  EXPECT_EQ(runtime.resets, 1u);
  EXPECT_EQ(service.LastResidualSwitchDiagnosticsRevision(), revision + 1);
  // Cutting without opening a stream must refuse the same input with the same message. It runs
  // after the reset count and revision are compared, so it cannot disturb them.
  testing::ExpectInvalidArgument(
      [&] {
        service.MakeTrajectoryWindows(request.command, request.command_dot, request.command_ddot,
                                      request.time_vector, request.vibration_shaping_weight_profile, request.window_s);
      },
      GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandRefusals,
    ::testing::Values(
        CommandRefusal{"ThreeColumns", [](auto& r, auto&) { r.command = RowMajorMatrixXd::Zero(4, 3); },
                       "command must be finite and shaped [N, num_joints]. Expected shape (N, 2); got (4, 3)."},
        CommandRefusal{"NaNCommand", [](auto& r, auto&) { r.command(2, 1) = kNaN; },
                       "command must be finite and shaped [N, num_joints]."},
        CommandRefusal{"StatesShort", [](auto&, auto& rt) { rt.extra_state_rows = -1; },
                       "generated states must be finite with one row per sample."},
        CommandRefusal{"VelocityRows", [](auto& r, auto&) { r.command_dot = RowMajorMatrixXd::Zero(7, 2); },
                       "command velocity shape mismatch. Expected shape (8, 2); got (7, 2)."},
        CommandRefusal{"VelocityNaN",
                       [](auto& r, auto&) {
                         // The matrix gets the right shape first, which leaves the NaN as the
                         // reason for refusal, although the message is the one for a wrong shape.
                         r.command_dot = RowMajorMatrixXd::Zero(8, 2);
                         (*r.command_dot)(0, 0) = kNaN;
                       },
                       "command velocity shape mismatch."},
        CommandRefusal{"AccelerationColumns", [](auto& r, auto&) { r.command_ddot = RowMajorMatrixXd::Zero(8, 1); },
                       "command acceleration shape mismatch. Expected shape (8, 2); got (8, 1)."},
        CommandRefusal{"TimeLength", [](auto& r, auto&) { r.time_vector = Eigen::VectorXd::LinSpaced(7, 0, 1); },
                       "time length mismatch. Expected shape (8,); got (7,)."},
        CommandRefusal{"TimeInfinite",
                       [](auto& r, auto&) {
                         // Infinity goes in the last place, where the sequence still increases
                         // strictly. An ordering check alone would accept it, so finiteness has to
                         // be checked too.
                         r.time_vector = Eigen::VectorXd::LinSpaced(8, 0, 1);
                         (*r.time_vector)[7] = std::numeric_limits<double>::infinity();
                       },
                       "time length mismatch."},
        CommandRefusal{"TimeEqualNeighbours",
                       [](auto& r, auto&) { r.time_vector = Vec({0, 1, 2, 3, 3, 5, 6, 7}); },
                       "time must be strictly increasing."},
        CommandRefusal{"ProfileAboveOne",
                       [](auto& r, auto&) { r.vibration_shaping_weight_profile = Eigen::VectorXd::Constant(8, 1.0001); },
                       "weight profile must be finite, aligned, and in [0, 1]."},
        CommandRefusal{"ProfileNaN",
                       [](auto& r, auto&) {
                         // Ordered comparisons with NaN are false, so a range test written as
                         // below 0 or above 1 would let it through.
                         r.vibration_shaping_weight_profile = Eigen::VectorXd::Zero(8);
                         (*r.vibration_shaping_weight_profile)[3] = kNaN;
                       },
                       "weight profile must be finite, aligned, and in [0, 1]."},
        CommandRefusal{"ProfileShort",
                       [](auto& r, auto&) { r.vibration_shaping_weight_profile = Eigen::VectorXd::Zero(7); },
                       "weight profile must be finite, aligned, and in [0, 1]."}),
    [](const ::testing::TestParamInfo<CommandRefusal>& info) { return std::string(info.param.name); });

struct ScalarRefusal {
  const char* name;
  std::function<void(ShaperWindowRequest&)> change;
  // Differs between cases: a limit with the wrong number of joints is reported as InvalidShape,
  // not InvalidArgument.
  native::ErrorCode code;
  std::string message;
  std::optional<std::string> field;
};

class ScalarRefusals : public ::testing::TestWithParam<ScalarRefusal> {};

// Window length, weight, margin and limits are refused before the runtime
// is reset or the diagnostics are touched.
TEST_P(ScalarRefusals, ComeBeforeTheReset) {
  DelayWindowRuntime runtime(kDt, kJoints, 3);
  WindowingService service(runtime, nullptr);
  ShaperWindowRequest request = PlainRequest(8, 0.03);
  GetParam().change(request);
  testing::ExpectNativeError([&] { service.CreateWindowedBuffer(request); }, GetParam().code, GetParam().message,
                             GetParam().field);
  EXPECT_EQ(runtime.resets, 0u);
  // Zero is the revision of a newly built service, so the refused request left no trace in the
  // diagnostics.
  EXPECT_EQ(service.LastResidualSwitchDiagnosticsRevision(), 0u);
}

// Applies one change to default limits, which lets a table row name just the field it spoils.
ResidualSwitchLimits LimitsWith(std::function<void(ResidualSwitchLimits&)> change) {
  ResidualSwitchLimits limits;
  change(limits);
  return limits;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScalarRefusals,
    ::testing::Values(
        ScalarRefusal{"DefaultWindow", [](auto& r) { r.window_s = 0.0; }, native::ErrorCode::InvalidArgument,
                      "window_s must be finite and positive.", std::nullopt},
        ScalarRefusal{"NaNWindow", [](auto& r) { r.window_s = kNaN; }, native::ErrorCode::InvalidArgument,
                      "window_s must be finite and positive.", std::nullopt},
        ScalarRefusal{"WeightAboveOne", [](auto& r) { r.vibration_shaping_weight = 1.5; },
                      native::ErrorCode::InvalidArgument, "vibration_shaping_weight must be in [0.0, 1.0]",
                      std::nullopt},
        ScalarRefusal{"NegativeMargin", [](auto& r) { r.residual_transition_margin_s = -0.1; },
                      native::ErrorCode::InvalidArgument,
                      "residual_transition_margin_s must be finite and nonnegative", "residual_transition_margin_s"},
        ScalarRefusal{"LimitOfAnotherRobot",
                      [](auto& r) {
                        // Three entries meet a runtime of two joints. The values are finite and
                        // nonnegative, so the length alone causes the refusal.
                        r.residual_switch_limits = LimitsWith([](auto& l) { l.max_jerk_rad_s3 = Vec({1, 2, 3}); });
                      },
                      native::ErrorCode::InvalidShape, "max_jerk_rad_s3 length must match num_joints. Expected shape (2,); got (3,).",
                      "max_jerk_rad_s3"},
        ScalarRefusal{"NegativeLimit",
                      [](auto& r) {
                        r.residual_switch_limits = LimitsWith([](auto& l) { l.max_velocity_rad_s = Vec({1, -2}); });
                      },
                      native::ErrorCode::InvalidArgument, "max_velocity_rad_s must be finite and nonnegative",
                      "max_velocity_rad_s"},
        ScalarRefusal{"ZeroResolution",
                      [](auto& r) {
                        // The resolution must be positive, whereas the velocity limit above only
                        // has to be nonnegative.
                        r.residual_switch_limits = LimitsWith([](auto& l) { l.search_resolution_s = 0.0; });
                      },
                      native::ErrorCode::InvalidArgument, "search_resolution_s must be finite and positive",
                      "search_resolution_s"}),
    [](const ::testing::TestParamInfo<ScalarRefusal>& info) { return std::string(info.param.name); });

TEST(WindowingService, RefusesARuntimeWithoutPeriodOrJoints) {
  // NaN and infinity need more than a sign test: NaN <= 0 is false, and infinity is positive.
  for (const double dt : {0.0, -0.01, kNaN, std::numeric_limits<double>::infinity()}) {
    DelayWindowRuntime runtime(dt, kJoints, 3);
    testing::ExpectInvalidArgument([&] { WindowingService service(runtime, nullptr); },
                                   "window runtime sample period and joint count must be positive.");
  }
  DelayWindowRuntime jointless(kDt, 0, 3);
  testing::ExpectInvalidArgument([&] { WindowingService service(jointless, nullptr); },
                                 "window runtime sample period and joint count must be positive.");
}

// The working state goes with the move: the old object answers with std::logic_error, while the
// new one can still open a stream on the same runtime.
TEST(WindowingService, AMovedFromServiceRefusesEveryOperation) {
  DelayWindowRuntime runtime(kDt, kJoints, 3);
  WindowingService service(runtime, nullptr);
  WindowingService moved = std::move(service);
  EXPECT_THROW(service.CreateWindowedBuffer(PlainRequest(4, 0.02)), std::logic_error);  // NOLINT(bugprone-use-after-move)
  EXPECT_THROW(service.LastResidualSwitchDiagnostics(), std::logic_error);
  EXPECT_NO_THROW(moved.CreateWindowedBuffer(PlainRequest(4, 0.02)));
}

// --- Window rows --------------------------------------------------------------------

TEST(WindowRows, StackingChecksEveryColumnCountFirstAndCutsKeepColumns) {
  // The first matrix has the requested three columns and the second has four, so checking the
  // first alone would miss the mismatch.
  testing::ExpectInvalidArgument(
      [] { detail::StackWindowRows({RowMajorMatrixXd::Zero(2, 3), RowMajorMatrixXd::Zero(1, 4)}, 3); },
      "window branch matrices must have one column count.");
  // With nothing to stack, the width can come only from the argument, so the empty result still
  // has three columns.
  const RowMajorMatrixXd empty = detail::StackWindowRows({}, 3);
  EXPECT_EQ(empty.rows(), 0);
  EXPECT_EQ(empty.cols(), 3);
  EXPECT_EQ(detail::StackWindowRows({Rows({{1, 2}}), Rows({{3, 4}, {5, 6}})}, 2), Rows({{1, 2}, {3, 4}, {5, 6}}));
  EXPECT_EQ(detail::ConcatenateWindowTimes({Vec({1, 2}), Vec({}), Vec({3})}), Vec({1, 2, 3}));
  EXPECT_EQ(detail::ConcatenateWindowTimes({}).size(), 0);
  // Ranges are half-open: start equal to stop selects no rows but keeps both columns, and 1 to 3
  // below selects the second and third rows.
  const RowMajorMatrixXd none = detail::RowRange(Rows({{1, 2}, {3, 4}}), 1, 1);
  EXPECT_EQ(none.rows(), 0);
  EXPECT_EQ(none.cols(), 2);
  EXPECT_EQ(detail::RowRange(Rows({{1, 2}, {3, 4}, {5, 6}}), 1, 3), Rows({{3, 4}, {5, 6}}));
  EXPECT_EQ(detail::VectorRange(Vec({1, 2, 3}), 0, 2), Vec({1, 2}));
}

TEST(WindowRows, ApplyCountIsNinetyPercentOfAWindowTruncated) {
  // The product is truncated, with one as the floor: 2 gives 1.8 and so 1, 11 gives 9.9 and so 9,
  // while 1 gives 0.9, which would truncate to zero and is raised to one.
  const std::vector<std::pair<std::size_t, std::size_t>> cases{{1, 1}, {2, 1}, {3, 2}, {10, 9}, {11, 9}, {100, 90}};
  for (const auto& [window, apply] : cases) EXPECT_EQ(detail::ApplyWindowSampleCount(window), apply) << window;
  // A tenth of a sample still counts as one, since windows of zero rows could not advance through
  // a command.
  EXPECT_EQ(detail::WindowSampleCount(0.001, 0.01), 1u);
  // This quotient overflows a double to infinity, and converting infinity to an integer is
  // undefined in C++. The count therefore has to be capped before the conversion, here at the
  // largest Eigen index.
  EXPECT_EQ(detail::WindowSampleCount(std::numeric_limits<double>::max(), 1e-300),
            static_cast<std::size_t>(std::numeric_limits<Eigen::Index>::max()));
}

}  // namespace
}  // namespace vantrel::control::shaper
