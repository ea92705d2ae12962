// The windowing service on a runtime whose shaper is a pure delay: how a
// command is cut into windows, which requests are refused and when, and the
// plain-mode stream row by row, with its tail, its states and its failures.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "delay_window_runtime.h"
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
using fakes::DelayWindowRuntime;
using testing::Rows;
using testing::Vec;
using window::ShapedTrajectoryWindow;

// Sample period in seconds. The requests give window lengths in seconds, and dividing by this
// turns them into samples: 0.03 s is 3 rows and 0.04 s is 4.
constexpr double kDt = 0.01;
constexpr std::size_t kJoints = 2;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two joints moving on distinct smooth curves, N rows.
RowMajorMatrixXd Curve(Eigen::Index rows) {
  // The two columns differ so that swapped joints show up in a comparison. Zero rows gives a 0 by
  // 2 matrix, which the empty-command test relies on.
  RowMajorMatrixXd command(rows, kJoints);
  for (Eigen::Index i = 0; i < rows; ++i) {
    const double t = static_cast<double>(i) * kDt;
    command(i, 0) = std::sin(3.0 * t);
    command(i, 1) = 0.5 * t * t - 0.2 * t;
  }
  return command;
}

// A request in plain mode: clearing the strategy turns residual shaping off whatever the default
// is. Tests that need another mode set the strategy again on the result.
ShaperWindowRequest PlainRequest(Eigen::Index rows, double window_s) {
  ShaperWindowRequest request;
  request.command = Curve(rows);
  request.window_s = window_s;
  request.residual_shaping_strategy.reset();
  return request;
}

// Reduces windows to [start, stop) pairs, so that a whole cut is compared with a table row in one
// assertion.
std::vector<std::pair<std::size_t, std::size_t>> Ranges(const std::vector<window::TrajectoryWindow>& windows) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (const auto& window : windows) ranges.emplace_back(window.start_index, window.stop_index);
  return ranges;
}

// --- Cutting a command ------------------------------------------------------------------

struct CutCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and made of
  // letters and digits.
  const char* name;
  Eigen::Index rows;
  double window_s;
  // Expected [start, stop) pairs in order; each window starts where the one before it stops.
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
};

class WindowCut : public ::testing::TestWithParam<CutCase> {};

// Takes a command cut without given derivatives or times, and compares each window with the same
// rows of quantities worked out over the whole command.
TEST_P(WindowCut, WindowsCoverTheCommandAndASingleLastSampleJoinsItsNeighbour) {
  const CutCase& c = GetParam();
  DelayWindowRuntime runtime(kDt, kJoints, 3);
  WindowingService service(runtime, nullptr);
  const RowMajorMatrixXd command = Curve(c.rows);
  // A ramp gives each row its own weight, so a profile cut at the wrong offset cannot pass.
  const Eigen::VectorXd profile = Eigen::VectorXd::LinSpaced(c.rows, 0.0, 1.0);
  const std::vector<window::TrajectoryWindow> windows =
      service.MakeTrajectoryWindows(command, std::nullopt, std::nullopt, std::nullopt, profile, c.window_s);
  // A fatal check, because the slices below are taken at the indices the service returned and mean
  // nothing if the cut itself is wrong.
  ASSERT_EQ(Ranges(windows), c.ranges);
  // Differences are taken over the whole command and sliced afterwards. Taken per window, they
  // would lose the step across each boundary: row 4 of the ten-row case needs row 3, which lies in
  // the window before.
  const RowMajorMatrixXd velocity = util::timing::SampleAlignedFirstDifference(command, kDt);
  const RowMajorMatrixXd acceleration = util::timing::SampleAlignedFirstDifference(velocity, kDt);
  for (const auto& window : windows) {
    const auto first = static_cast<Eigen::Index>(window.start_index);
    const auto rows = static_cast<Eigen::Index>(window.stop_index - window.start_index);
    EXPECT_EQ(window.command, command.middleRows(first, rows));
    // This runtime generates states equal to the command, so the same rows serve as the expected
    // states.
    EXPECT_EQ(window.states, command.middleRows(first, rows));
    EXPECT_EQ(window.command_velocity, velocity.middleRows(first, rows));
    EXPECT_EQ(window.command_acceleration, acceleration.middleRows(first, rows));
    // Without given times the clock runs on from the start index and does not restart: window [4,
    // 8) begins at 0.04 s.
    EXPECT_EQ(window.time_s, testing::UniformTimes(static_cast<double>(first) * kDt, kDt, rows));
    EXPECT_EQ(*window.vibration_shaping_weight_profile, profile.segment(first, rows));
    EXPECT_TRUE(window.should_shape);
  }
}

// Nine rows by four would leave [8, 9) alone, so the second window grows to [4, 9). In the last
// case 0.004 s is 0.4 samples, which rounds to 0 and is raised to 1; the fifth row would then
// stand alone again and joins [3, 4) to make [3, 5).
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

TEST(WindowCut, GivenDerivativesAndTimesAreCutAsGiven) {
  DelayWindowRuntime runtime(kDt, kJoints, 3);
  WindowingService service(runtime, nullptr);
  const RowMajorMatrixXd command = Curve(6);
  // Deliberately not the derivatives of the command: had the service recomputed them, the
  // comparisons below would fail. The uneven times do the same for the clock.
  const RowMajorMatrixXd velocity = command * 2.0;
  const RowMajorMatrixXd acceleration = command * -3.0;
  const Eigen::VectorXd time = Vec({0.0, 0.5, 0.7, 2.0, 2.1, 9.0});
  const auto windows = service.MakeTrajectoryWindows(command, velocity, acceleration, time, std::nullopt, 0.03);
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[1].command_velocity, velocity.bottomRows(3));
  EXPECT_EQ(windows[1].command_acceleration, acceleration.bottomRows(3));
  EXPECT_EQ(windows[1].time_s, time.tail(3));
  // With no profile given, the window carries none, rather than one filled with a default weight.
  EXPECT_FALSE(windows[0].vibration_shaping_weight_profile);
}

// --- Refusals -------------------------------------------------------------------------------

struct CommandRefusal {
  const char* name;
  // Spoils one thing in an otherwise valid 8-row request. It also receives the runtime, because
  // bad states come from there and not from the request.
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
  // Read before the refused call, so that the check below measures exactly one step of the
  // counter.
  const std::uint64_t revision = service.LastResidualSwitchDiagnosticsRevision();
  testing::ExpectInvalidArgument([&] { service.CreateWindowedBuffer(request); }, GetParam().message);
  EXPECT_EQ(runtime.resets, 1u);
  EXPECT_EQ(service.LastResidualSwitchDiagnosticsRevision(), revision + 1);
  // The direct cut must refuse the same input with the same words, so both entry points have to
  // keep one set of checks.
  testing::ExpectInvalidArgument(
      [&] {
        service.MakeTrajectoryWindows(request.command, request.command_dot, request.command_ddot,
                                      request.time_vector, request.vibration_shaping_weight_profile, request.window_s);
      },
      GetParam().message);
}

// Each case leaves the rest of the request valid, so that its own check is the one that answers.
// The non-finite cases share a message with the wrong-size ones, and a velocity that holds NaN is
// therefore reported as a shape mismatch.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandRefusals,
    ::testing::Values(
        CommandRefusal{"ThreeColumns", [](auto& r, auto&) { r.command = RowMajorMatrixXd::Zero(4, 3); },
                       "command must be finite and shaped [N, num_joints]."},
        CommandRefusal{"NaNCommand", [](auto& r, auto&) { r.command(2, 1) = kNaN; },
                       "command must be finite and shaped [N, num_joints]."},
        CommandRefusal{"StatesShort", [](auto&, auto& rt) { rt.extra_state_rows = -1; },
                       "generated states must be finite with one row per sample."},
        CommandRefusal{"VelocityRows", [](auto& r, auto&) { r.command_dot = RowMajorMatrixXd::Zero(7, 2); },
                       "command velocity shape mismatch."},
        CommandRefusal{"VelocityNaN",
                       [](auto& r, auto&) {
                         // The shape is right for 8 rows and 2 joints, so the NaN set next is the
                         // sole reason for the refusal.
                         r.command_dot = RowMajorMatrixXd::Zero(8, 2);
                         (*r.command_dot)(0, 0) = kNaN;
                       },
                       "command velocity shape mismatch."},
        CommandRefusal{"AccelerationColumns", [](auto& r, auto&) { r.command_ddot = RowMajorMatrixXd::Zero(8, 1); },
                       "command acceleration shape mismatch."},
        CommandRefusal{"TimeLength", [](auto& r, auto&) { r.time_vector = Eigen::VectorXd::LinSpaced(7, 0, 1); },
                       "time length mismatch."},
        CommandRefusal{"TimeInfinite",
                       [](auto& r, auto&) {
                         // Infinity goes into the last place, where the times still increase
                         // strictly. This proves that finiteness is checked on its own and not
                         // left to the ordering check.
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
                         // Eight zeros are a valid profile, so the refusal comes from the NaN
                         // alone, which a comparison with 0 and 1 can miss if it is written the
                         // wrong way round.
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
  // Varies by case: a limit with the wrong number of joints is InvalidShape, while a bad value is
  // InvalidArgument.
  native::ErrorCode code;
  std::string message;
  // Names the offending limit in the cases about switch limits, and is empty for the scalars that
  // sit directly on the request.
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
  // The counterpart of the command refusals, which leave one reset and one new revision behind.
  // Moving a scalar check after the reset would break this line.
  EXPECT_EQ(runtime.resets, 0u);
  EXPECT_EQ(service.LastResidualSwitchDiagnosticsRevision(), 0u);
}

// Starts from the default limits and changes one of them, so that a table entry shows just the
// value that is refused.
ResidualSwitchLimits LimitsWith(std::function<void(ResidualSwitchLimits&)> change) {
  ResidualSwitchLimits limits;
  change(limits);
  return limits;
}

// Three jerk limits for two joints fail on length, while {1, -2} has the right length and fails on
// sign. The bounds differ too: a velocity limit or a margin may be zero, but a window length and a
// search resolution must be above it.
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
                      "residual_transition_margin_s must be finite and nonnegative.", std::nullopt},
        ScalarRefusal{"LimitOfAnotherRobot",
                      [](auto& r) {
                        r.residual_switch_limits = LimitsWith([](auto& l) { l.max_jerk_rad_s3 = Vec({1, 2, 3}); });
                      },
                      native::ErrorCode::InvalidShape, "max_jerk_rad_s3 length must match num_joints",
                      "max_jerk_rad_s3"},
        ScalarRefusal{"NegativeLimit",
                      [](auto& r) {
                        r.residual_switch_limits = LimitsWith([](auto& l) { l.max_velocity_rad_s = Vec({1, -2}); });
                      },
                      native::ErrorCode::InvalidArgument, "max_velocity_rad_s must be finite and nonnegative",
                      "max_velocity_rad_s"},
        ScalarRefusal{"ZeroResolution",
                      [](auto& r) {
                        r.residual_switch_limits = LimitsWith([](auto& l) { l.search_resolution_s = 0.0; });
                      },
                      native::ErrorCode::InvalidArgument, "search_resolution_s must be finite and positive",
                      "search_resolution_s"}),
    [](const ::testing::TestParamInfo<ScalarRefusal>& info) { return std::string(info.param.name); });

TEST(WindowingService, RefusesARuntimeWithoutPeriodOrJoints) {
  // NaN is listed because every ordered comparison with it is false, so a check written as dt <= 0
  // would let it through. Infinity is positive and needs a finiteness check as well.
  for (const double dt : {0.0, -0.01, kNaN, std::numeric_limits<double>::infinity()}) {
    DelayWindowRuntime runtime(dt, kJoints, 3);
    testing::ExpectInvalidArgument([&] { WindowingService service(runtime, nullptr); },
                                   "window runtime sample period and joint count must be positive.");
  }
  // The period is valid here, so the zero joint count alone must cause the refusal.
  DelayWindowRuntime jointless(kDt, 0, 3);
  testing::ExpectInvalidArgument([&] { WindowingService service(jointless, nullptr); },
                                 "window runtime sample period and joint count must be positive.");
}

// A moved-from service has to report its state with a logic_error instead of reaching for what it
// gave away, while the new owner goes on working with the same runtime.
TEST(WindowingService, AMovedFromServiceRefusesEveryOperation) {
  DelayWindowRuntime runtime(kDt, kJoints, 3);
  WindowingService service(runtime, nullptr);
  WindowingService moved = std::move(service);
  EXPECT_THROW(service.CreateWindowedBuffer(PlainRequest(4, 0.02)), std::logic_error);  // NOLINT(bugprone-use-after-move)
  EXPECT_THROW(service.LastResidualSwitchDiagnostics(), std::logic_error);
  EXPECT_NO_THROW(moved.CreateWindowedBuffer(PlainRequest(4, 0.02)));
}

// --- Plain mode ---------------------------------------------------------------------

// Shaped row i of a plain stream at weight w: w·raw((i − k)) + (1 − w)·raw(i),
// the raw command held at its last row over the tail.
RowMajorMatrixXd PlainClosedForm(const DelayWindowRuntime& runtime, const RowMajorMatrixXd& raw, double weight,
                                 Eigen::Index rows) {
  RowMajorMatrixXd expected(rows, raw.cols());
  for (Eigen::Index i = 0; i < rows; ++i) {
    // With 23 raw rows, a delay of 7 and weight 0.6, row 25 is 0.6 times raw row 18 plus 0.4 times
    // raw row 22. The cap at the last row keeps the undelayed part in range over the tail.
    expected.row(i) = weight * runtime.DelayedRow(raw, static_cast<double>(i)) +
                      (1.0 - weight) * raw.row(std::min(i, raw.rows() - 1));
  }
  return expected;
}

TEST(PlainStream, WindowsThenTailChunksAreTheDelayedCommandBlendedByTheWeight) {
  // The delay sets the length of the tail: 23 command rows come out as 30 shaped rows.
  constexpr std::size_t kDelay = 7;
  DelayWindowRuntime runtime(kDt, kJoints, kDelay);
  WindowingService service(runtime, nullptr);
  ShaperWindowRequest request = PlainRequest(23, 0.03);
  request.vibration_shaping_weight = 0.6;
  const auto handle = service.CreateWindowedBuffer(request);
  EXPECT_EQ(runtime.window_calls, 0u) << "nothing is shaped at creation";
  const std::vector<ShapedTrajectoryWindow> windows = testing::DrainWindows(*handle);
  const ShapedTrajectoryWindow joined = testing::JoinWindows(windows);
  ASSERT_EQ(joined.positions.rows(), 23 + 7);
  testing::ExpectNearScaled(joined.positions, PlainClosedForm(runtime, request.command, 0.6, 30), 1e-15, "rows");
  testing::ExpectNearScaled(joined.time_s, testing::UniformTimes(0.0, kDt, 30), 1e-15, "times");
  // 23 rows in windows of 3, the last of 2, then the 7 tail rows in chunks
  // of at most 3.
  std::vector<std::size_t> sizes;
  for (const auto& window : windows) sizes.push_back(window.stop_index - window.start_index);
  // Joining a lone last sample to its neighbour applies to command windows. The tail is cut
  // plainly, so its last chunk keeps one row.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 3, 3, 3, 3, 3, 2, 3, 3, 1}));
  // Eight command windows take places 0 to 7, and the tail chunks follow from place 8.
  for (std::size_t w = 0; w < windows.size(); ++w) EXPECT_EQ(windows[w].is_tail, w >= 8) << w;
  for (const double weight : runtime.window_weights) EXPECT_EQ(weight, 0.6);
  // A drained stream answers with an empty optional, not with an exception.
  EXPECT_EQ(handle->PopWindow(), std::nullopt);
}

TEST(PlainStream, AProfileIsHandedToEachWindowAndTheTailIsBlendedAtTheLastWeight) {
  DelayWindowRuntime runtime(kDt, kJoints, 4);
  WindowingService service(runtime, nullptr);
  ShaperWindowRequest request = PlainRequest(12, 0.05);
  request.residual_shaping_strategy = ResidualShapingStrategy::ALIGNED_TAIL;  // a profile never aligns
  request.vibration_shaping_weight_profile = Eigen::VectorXd::LinSpaced(12, 0.0, 0.5);
  // The handle is a temporary that lives until the end of this full expression, so the stream is
  // still alive while it is drained.
  const ShapedTrajectoryWindow joined = testing::JoinWindows(testing::DrainWindows(*service.CreateWindowedBuffer(request)));
  ASSERT_EQ(joined.positions.rows(), 16);
  for (Eigen::Index i = 0; i < 16; ++i) {
    // The profile has 12 entries for 16 output rows. Rows 12 to 15 reuse entry 11, which is 0.5,
    // just as the raw command is held at its last row.
    const double w = (*request.vibration_shaping_weight_profile)[std::min<Eigen::Index>(i, 11)];
    const Eigen::RowVectorXd expected = w * runtime.DelayedRow(request.command, static_cast<double>(i)) +
                                        (1.0 - w) * request.command.row(std::min<Eigen::Index>(i, 11));
    EXPECT_LE((joined.positions.row(i) - expected).cwiseAbs().maxCoeff(), 1e-15) << i;
  }
}

// A fixed stream asks for its modes once and reuses them in each window; an adaptive stream passes
// none, which the runtime sees as an empty list.
TEST(PlainStream, FixedStreamsShapeEveryWindowWithOneSnapshotAndAdaptiveOnesWithNone) {
  for (const auto strategy : {ModalInferenceStrategy::FIXED, ModalInferenceStrategy::ADAPTIVE}) {
    DelayWindowRuntime runtime(kDt, kJoints, 2);
    WindowingService service(runtime, nullptr);
    ShaperWindowRequest request = PlainRequest(10, 0.03);
    request.modal_inference_strategy = strategy;
    testing::DrainWindows(*service.CreateWindowedBuffer(request));
    const bool fixed = strategy == ModalInferenceStrategy::FIXED;
    EXPECT_EQ(runtime.fixed_snapshot_calls, fixed ? 1u : 0u);
    // Ten rows in windows of 3 make three windows and not four, because the tenth row joins the
    // third window as [6, 10).
    ASSERT_EQ(runtime.window_modes.size(), 3u);
    for (const auto& modes : runtime.window_modes) EXPECT_EQ(modes.size(), fixed ? kJoints : 0u);
  }
}

TEST(PlainStream, AnEmptyCommandGivesAStreamWithoutWindows) {
  DelayWindowRuntime runtime(kDt, kJoints, 2);
  WindowingService service(runtime, nullptr);
  ShaperWindowRequest request = PlainRequest(0, 0.03);
  // Set on purpose, so that an empty command is shown to end early even when an aligned tail is
  // asked for.
  request.residual_shaping_strategy = ResidualShapingStrategy::ALIGNED_TAIL;
  const auto handle = service.CreateWindowedBuffer(request);
  EXPECT_EQ(handle->PrefillWindows(std::nullopt), 0u);
  EXPECT_FALSE(handle->HasNext());
  EXPECT_EQ(handle->FinishTail(), std::nullopt);
  // The counters are unsigned, so a sum of zero means that the runtime shaped nothing and took no
  // snapshot.
  EXPECT_EQ(runtime.window_calls + runtime.tail_chunk_calls + runtime.fixed_snapshot_calls, 0u);
}

// --- Handle states ----------------------------------------------------------------

TEST(PlainStream, ACountOfZeroShapesNothingAndPopNeverShapes) {
  DelayWindowRuntime runtime(kDt, kJoints, 2);
  WindowingService service(runtime, nullptr);
  const auto handle = service.CreateWindowedBuffer(PlainRequest(9, 0.03));
  EXPECT_EQ(handle->PrefillWindows(std::size_t{0}), 0u);
  EXPECT_EQ(handle->PopWindow(), std::nullopt);
  EXPECT_EQ(runtime.window_calls, 0u);
  EXPECT_TRUE(handle->HasNext());
  // Leaving the argument out and passing nullopt are different requests: the first shapes the
  // request's own prefill count, here 1, and the second shapes all that is left.
  EXPECT_EQ(handle->PrefillWindows(), 1u) << "the request's prefill count";
  EXPECT_EQ(handle->PrefillWindows(std::size_t{5}), 3u) << "two windows, then the one tail chunk";
  // The stream is already shaped to its end, so there is nothing to add. The count returned covers
  // newly shaped windows and not those waiting to be popped.
  EXPECT_EQ(handle->PrefillWindows(std::nullopt), 0u);
  EXPECT_TRUE(handle->HasNext()) << "four windows are ready";
}

TEST(PlainStream, WithoutATailTheStreamEndsWithItsLastCommandWindow) {
  DelayWindowRuntime runtime(kDt, kJoints, 2);
  WindowingService service(runtime, nullptr);
  ShaperWindowRequest request = PlainRequest(9, 0.03);
  request.finalize_tail = false;
  const auto handle = service.CreateWindowedBuffer(request);
  EXPECT_EQ(handle->PrefillWindows(std::nullopt), 3u);
  for (int w = 0; w < 3; ++w) {
    EXPECT_TRUE(handle->HasNext());
    EXPECT_TRUE(handle->PopWindow());
  }
  EXPECT_FALSE(handle->HasNext());
  // No command window remains, so asking for the tail is not an error here; the request simply
  // wants none.
  EXPECT_EQ(handle->FinishTail(), std::nullopt);
  EXPECT_EQ(runtime.tail_chunk_calls, 0u);
}

TEST(PlainStream, FinishTailShapesOneChunkAtATimeAndTheLastOneEndsTheStream) {
  DelayWindowRuntime runtime(kDt, kJoints, 5);
  WindowingService service(runtime, nullptr);
  const auto handle = service.CreateWindowedBuffer(PlainRequest(6, 0.03));
  // Asked before any command window was shaped, the tail is refused and the
  // windows still come with it.
  EXPECT_THROW(handle->FinishTail(), std::runtime_error);
  // Six rows make two command windows, and the 5 delayed rows make tail chunks of 3 and 2.
  EXPECT_EQ(testing::DrainWindows(*handle).size(), 4u);
  EXPECT_EQ(runtime.tail_chunk_calls, 2u);

  DelayWindowRuntime second(kDt, kJoints, 5);
  WindowingService other(second, nullptr);
  const auto stream = other.CreateWindowedBuffer(PlainRequest(6, 0.03));
  // Shapes both command windows but leaves them unpopped. FinishTail() needs them shaped, not
  // taken.
  EXPECT_EQ(stream->PrefillWindows(std::size_t{2}), 2u);
  const std::optional<ShapedTrajectoryWindow> first = stream->FinishTail();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->is_tail);
  EXPECT_EQ(first->start_index, 6u);
  EXPECT_EQ(first->stop_index, 9u);
  EXPECT_TRUE(stream->HasNext());
  const std::optional<ShapedTrajectoryWindow> last = stream->FinishTail();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->start_index, 9u);
  EXPECT_EQ(last->stop_index, 11u);
  EXPECT_EQ(stream->FinishTail(), std::nullopt);
  // Four pops succeed although FinishTail() has already returned both chunks: each chunk is also
  // queued behind the command windows. A caller that uses both calls will meet the tail twice.
  for (int w = 0; w < 4; ++w) EXPECT_TRUE(stream->PopWindow());
  EXPECT_FALSE(stream->HasNext());
}

struct EarlyTailCase {
  const char* name;
  std::size_t shaped_before;  // command windows shaped before the tail is asked for
  bool finalize_tail;
};

class EarlyTail : public ::testing::TestWithParam<EarlyTailCase> {};

// The tail follows the last command window. Asked for earlier, it is
// refused and the stream goes on as if it had never been asked: same
// windows, same indices, same rows, bit for bit.
TEST_P(EarlyTail, IsRefusedAndLeavesTheStreamAsItWas) {
  // Two streams are compared: one that is asked for its tail too early and then drained, and one
  // that is simply drained.
  const EarlyTailCase& c = GetParam();
  ShaperWindowRequest request = PlainRequest(12, 0.03);  // four windows of 3 rows
  request.finalize_tail = c.finalize_tail;

  DelayWindowRuntime runtime(kDt, kJoints, 5);
  WindowingService service(runtime, nullptr);
  const auto handle = service.CreateWindowedBuffer(request);
  std::vector<ShapedTrajectoryWindow> windows;
  // Shaped windows are popped before the tail is asked for, so the refusal depends on windows not
  // yet shaped and not on windows waiting in the queue.
  EXPECT_EQ(handle->PrefillWindows(c.shaped_before), c.shaped_before);
  while (auto window = handle->PopWindow()) windows.push_back(std::move(*window));
  // The count in the message is what remains to be shaped: after one of the four windows it says
  // 3.
  testing::ExpectStdError<std::runtime_error>(
      [&] { handle->FinishTail(); }, "FinishTail() cannot run while command windows remain (" +
                                         std::to_string(4 - c.shaped_before) +
                                         " not shaped yet): the tail follows the last command window; produce "
                                         "them with PrefillWindows() first.");
  EXPECT_EQ(runtime.window_calls, c.shaped_before);
  EXPECT_EQ(runtime.tail_chunk_calls, 0u) << "the shapers were not flushed";
  for (auto& window : testing::DrainWindows(*handle)) windows.push_back(std::move(window));
  // By now the tail has either been drained with the rest or was not requested, so the call that
  // was refused before gives an empty answer.
  EXPECT_EQ(handle->FinishTail(), std::nullopt);

  // The reference needs a runtime of its own, as the first one has already been driven through a
  // stream.
  DelayWindowRuntime untouched_runtime(kDt, kJoints, 5);
  WindowingService untouched_service(untouched_runtime, nullptr);
  const std::vector<ShapedTrajectoryWindow> expected =
      testing::DrainWindows(*untouched_service.CreateWindowedBuffer(request));
  ASSERT_EQ(windows.size(), expected.size());
  EXPECT_EQ(windows.size(), c.finalize_tail ? 6u : 4u) << "four command windows, then the 5 tail rows in two";
  for (std::size_t k = 0; k < windows.size(); ++k) {
    EXPECT_EQ(windows[k].start_index, expected[k].start_index) << "window " << k;
    EXPECT_EQ(windows[k].stop_index, expected[k].stop_index) << "window " << k;
    EXPECT_EQ(windows[k].is_tail, expected[k].is_tail) << "window " << k;
    EXPECT_TRUE(windows[k].positions == expected[k].positions) << "window " << k;
    EXPECT_TRUE(windows[k].velocities == expected[k].velocities) << "window " << k;
    EXPECT_TRUE(windows[k].accelerations == expected[k].accelerations) << "window " << k;
    EXPECT_TRUE(windows[k].time_s == expected[k].time_s) << "window " << k;
  }
  testing::JoinWindows(windows);  // contiguous from 0, each sample once
}

// The counts stop at 3 because with all four windows shaped the tail would no longer be early. The
// last case shows that the refusal comes first even when no tail was requested.
INSTANTIATE_TEST_SUITE_P(Cases, EarlyTail,
                         ::testing::Values(EarlyTailCase{"BeforeAnyWindow", 0, true},
                                           EarlyTailCase{"AfterTheFirstWindow", 1, true},
                                           EarlyTailCase{"WithOneWindowLeft", 3, true},
                                           EarlyTailCase{"WithoutATailRequested", 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlainStream, ATailSupportOfZerosEndsTheStreamAtOnce) {
  DelayWindowRuntime runtime(kDt, kJoints, 5);
  // One entry per joint. The tail length follows the reported support and not the delay, so a
  // delay of 5 yields no tail rows here.
  runtime.tail_support_override = std::vector<std::size_t>{0, 0};
  WindowingService service(runtime, nullptr);
  const auto handle = service.CreateWindowedBuffer(PlainRequest(6, 0.03));
  EXPECT_EQ(handle->PrefillWindows(std::nullopt), 2u);
  EXPECT_EQ(runtime.tail_chunk_calls, 0u);
  handle->PopWindow();
  handle->PopWindow();
  EXPECT_FALSE(handle->HasNext());
}

TEST(PlainStream, AfterCloseEveryOperationAnswersAsExhausted) {
  DelayWindowRuntime runtime(kDt, kJoints, 5);
  WindowingService service(runtime, nullptr);
  const auto handle = service.CreateWindowedBuffer(PlainRequest(12, 0.03));
  EXPECT_EQ(handle->PrefillWindows(std::size_t{2}), 2u);
  // Two shaped windows are still queued and two are unshaped. Closing discards the first pair, and
  // it also makes FinishTail() answer with nothing where an open stream would throw.
  handle->Close();
  EXPECT_FALSE(handle->HasNext());
  EXPECT_EQ(handle->PopWindow(), std::nullopt);
  EXPECT_EQ(handle->PrefillWindows(std::nullopt), 0u);
  EXPECT_EQ(handle->FinishTail(), std::nullopt);
  // Closing twice must do no harm.
  handle->Close();
  EXPECT_EQ(runtime.window_calls, 2u);
}

// --- Failures ----------------------------------------------------------------------

TEST(PlainStream, AWindowThatFailsToShapeFailsTheStreamAndNamesWhatWasLost) {
  DelayWindowRuntime runtime(kDt, kJoints, 2);
  // Calls are counted from 0, so the third window, samples [6, 9), is the one that fails.
  runtime.fail_window_call = 2;
  WindowingService service(runtime, nullptr);
  const auto handle = service.CreateWindowedBuffer(PlainRequest(15, 0.03));
  // The call that hits the failure passes on the runtime's own error. Later calls wrap that text
  // in a message naming the lost samples.
  testing::ExpectStdError<std::runtime_error>([&] { handle->PrefillWindows(std::nullopt); },
                                              "window shaping exploded");
  // The two windows shaped before the failure are still handed out.
  EXPECT_TRUE(handle->HasNext());
  for (std::size_t start : {0u, 3u}) {
    const auto window = handle->PopWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->start_index, start);
  }
  // A failed stream looks exhausted here once its good windows are popped. A loop that tests
  // HasNext() alone ends quietly, and the failure shows in PrefillWindows() and FinishTail().
  EXPECT_FALSE(handle->HasNext());
  const std::string lost =
      "window stream failed: samples [6, 9) were lost and the stream cannot continue: window shaping exploded";
  testing::ExpectStdError<std::runtime_error>([&] { handle->PrefillWindows(std::nullopt); }, lost);
  testing::ExpectStdError<std::runtime_error>([&] { handle->PrefillWindows(); }, lost);
  testing::ExpectStdError<std::runtime_error>([&] { handle->FinishTail(); }, lost);
  // Three calls include the one that failed; the windows at 9 and 12 were not attempted.
  EXPECT_EQ(runtime.window_calls, 3u) << "no later window is shaped";
  // Closing clears the failure as far as callers can see: the stream then answers as exhausted
  // instead of throwing.
  handle->Close();
  EXPECT_EQ(handle->PrefillWindows(std::nullopt), 0u);
}

TEST(PlainStream, ATailChunkThatFailsFailsTheStream) {
  DelayWindowRuntime runtime(kDt, kJoints, 8);
  // Also counted from 0. The prefill below takes two command windows and tail chunk [6, 9), which
  // leaves [9, 12) to fail.
  runtime.fail_tail_call = 1;
  WindowingService service(runtime, nullptr);
  const auto handle = service.CreateWindowedBuffer(PlainRequest(6, 0.03));
  EXPECT_EQ(handle->PrefillWindows(std::size_t{3}), 3u);
  testing::ExpectStdError<std::runtime_error>([&] { handle->FinishTail(); }, "tail shaping exploded");
  testing::ExpectStdError<std::runtime_error>(
      [&] { handle->FinishTail(); },
      "window stream failed: samples [9, 12) were lost and the stream cannot continue: tail shaping exploded");
}

// --- Window rows --------------------------------------------------------------------

TEST(WindowRows, StackingChecksEveryColumnCountFirstAndCutsKeepColumns) {
  testing::ExpectInvalidArgument(
      [] { detail::StackWindowRows({RowMajorMatrixXd::Zero(2, 3), RowMajorMatrixXd::Zero(1, 4)}, 3); },
      "window branch matrices must have one column count.");
  // With no matrices to read it from, the width comes from the second argument, so an empty stack
  // still fits beside matrices of 3 columns.
  const RowMajorMatrixXd empty = detail::StackWindowRows({}, 3);
  EXPECT_EQ(empty.rows(), 0);
  EXPECT_EQ(empty.cols(), 3);
  EXPECT_EQ(detail::StackWindowRows({Rows({{1, 2}}), Rows({{3, 4}, {5, 6}})}, 2), Rows({{1, 2}, {3, 4}, {5, 6}}));
  // An empty piece adds nothing and does not break the order of the others.
  EXPECT_EQ(detail::ConcatenateWindowTimes({Vec({1, 2}), Vec({}), Vec({3})}), Vec({1, 2, 3}));
  EXPECT_EQ(detail::ConcatenateWindowTimes({}).size(), 0);
  // Ranges are half open, so 1 to 1 selects no rows but keeps both columns.
  const RowMajorMatrixXd none = detail::RowRange(Rows({{1, 2}, {3, 4}}), 1, 1);
  EXPECT_EQ(none.rows(), 0);
  EXPECT_EQ(none.cols(), 2);
  EXPECT_EQ(detail::RowRange(Rows({{1, 2}, {3, 4}, {5, 6}}), 1, 3), Rows({{3, 4}, {5, 6}}));
  EXPECT_EQ(detail::VectorRange(Vec({1, 2, 3}), 0, 2), Vec({1, 2}));
}

TEST(WindowRows, ApplyCountIsNinetyPercentOfAWindowTruncated) {
  // Pairs of window size and apply count. Eleven gives 9.9, cut to 9; one gives 0.9, which would
  // be cut to 0 and is raised to 1 so that a step always advances.
  const std::vector<std::pair<std::size_t, std::size_t>> cases{{1, 1}, {2, 1}, {3, 2}, {10, 9}, {11, 9}, {100, 90}};
  for (const auto& [window, apply] : cases) EXPECT_EQ(detail::ApplyWindowSampleCount(window), apply) << window;
  // A tenth of a sample rounds to 0 and is raised to 1, the same floor that the cut relies on.
  EXPECT_EQ(detail::WindowSampleCount(0.001, 0.01), 1u);
  // This quotient overflows to infinity, and converting that to an integer is undefined in C++.
  // The count is therefore capped at the largest Eigen index.
  EXPECT_EQ(detail::WindowSampleCount(std::numeric_limits<double>::max(), 1e-300),
            static_cast<std::size_t>(std::numeric_limits<Eigen::Index>::max()));
}

}  // namespace
}  // namespace vantrel::control::shaper
