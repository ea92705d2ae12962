// Aligned window streams on a runtime whose shaper is a pure delay (or a
// delay that also slows the command down): the stream's rows in closed
// form, every outcome of the alignment and residual switch step with what it
// records, and the limits a spliced switch segment keeps at the native rate.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "delay_window_runtime.h"
#include "shaper_window_buffer.h"
#include "two_joint_stop.h"
#include "vantrel/control/shaper/sample_gradient.h"
#include "vantrel/control/shaper/windowing_service.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/matrix_values.h"
#include "vantrel/testing/residual_fallback.h"
#include "vantrel/testing/window_streams.h"
#include "vantrel/util/timing/joint_trajectory.h"

namespace vantrel::control::shaper {
namespace {

using fakes::DelayWindowRuntime;
using native::RowMajorMatrixXd;
using testing::Vec;
using window::ShapedTrajectoryWindow;

constexpr double kDt = 0.01;
constexpr Eigen::Index kRows = 151;  // 0.2 s at rest, a 1 s move, 0.3 s at rest

// Two joints on a quintic rest-to-rest move.
RowMajorMatrixXd Move() { return fakes::QuinticStop(kRows, 0.2, kDt); }

// Finite differences of rows at the native rate, `order` times.
RowMajorMatrixXd Differences(RowMajorMatrixXd values, int order) {
  for (int k = 0; k < order; ++k) {
    values = ((values.bottomRows(values.rows() - 1) - values.topRows(values.rows() - 1)) / kDt).eval();
  }
  return values;
}

Eigen::VectorXd PeakPerJoint(const RowMajorMatrixXd& values) { return values.cwiseAbs().colwise().maxCoeff(); }

// Boxes `factor` times the raw command's own finite-difference peaks;
// command-space candidates.
ResidualSwitchLimits LimitsAbove(double factor) {
  const RowMajorMatrixXd raw = Move();
  ResidualSwitchLimits limits;
  limits.max_velocity_rad_s = factor * PeakPerJoint(Differences(raw, 1));
  limits.max_acceleration_rad_s2 = factor * PeakPerJoint(Differences(raw, 2));
  limits.max_jerk_rad_s3 = factor * PeakPerJoint(Differences(raw, 3));
  limits.modal_config.reset();
  return limits;
}

ShaperWindowRequest AlignedRequest() {
  ShaperWindowRequest request;
  request.command = Move();
  request.window_s = 0.1;
  return request;
}

struct Stream {
  std::vector<ShapedTrajectoryWindow> windows;
  ShapedTrajectoryWindow joined;
  std::optional<ResidualSwitchSearchDiagnostics> diagnostics;
};

Stream RunStream(DelayWindowRuntime& runtime, const ShaperWindowRequest& request) {
  WindowingService service(runtime, nullptr);
  const auto handle = service.CreateWindowedBuffer(request);
  Stream stream;
  stream.windows = testing::DrainWindows(*handle);
  stream.joined = testing::JoinWindows(stream.windows);
  stream.diagnostics = service.LastResidualSwitchDiagnostics();
  return stream;
}

// What the stream gives without the aligned tail on a runtime of the same
// delay and slowdown: plain shaping, which a declined switch falls back to.
ShapedTrajectoryWindow PlainStream(Eigen::Index delay, double slowdown = 1.0) {
  DelayWindowRuntime runtime(kDt, 2, delay, slowdown);
  ShaperWindowRequest request = AlignedRequest();
  request.residual_shaping_strategy.reset();
  return RunStream(runtime, request).joined;
}

// A fallback of the window step: the raw command passes through.
void ExpectFallbackRecord(const std::optional<ResidualSwitchSearchDiagnostics>& diagnostics, const std::string& detail,
                          const std::string& reason, const std::string& stage) {
  testing::ExpectFallback(diagnostics, "raw_passthrough", reason, stage, detail);
}

// A pure delay of k samples is undone exactly by an advance of k·dt: the
// aligned branch is the raw command itself, whatever the weight profile.
TEST(AlignedStream, ADelayedBranchAdvancedByItsLagIsTheRawCommand) {
  DelayWindowRuntime runtime(kDt, 2, 6);
  const Stream stream = RunStream(runtime, AlignedRequest());
  ASSERT_EQ(stream.joined.positions.rows(), kRows) << "151 rows + 6 tail rows − 6 advanced";
  testing::ExpectNearScaled(stream.joined.positions, Move(), 1e-12, "positions");
  EXPECT_EQ(stream.joined.velocities, SampleGradient(stream.joined.positions, kDt));
  EXPECT_EQ(stream.joined.accelerations, SampleGradient(stream.joined.velocities, kDt));
  testing::ExpectNearScaled(stream.joined.time_s, testing::UniformTimes(0.0, kDt, kRows), 1e-15, "times");
  ASSERT_EQ(stream.windows.size(), 17u) << "windows of 9 rows (90 % of 10)";
  for (std::size_t w = 0; w < stream.windows.size(); ++w) {
    EXPECT_EQ(stream.windows[w].positions.rows(), w + 1 < stream.windows.size() ? 9 : 7);
    EXPECT_FALSE(stream.windows[w].is_tail);
    if (w == 0) {
      EXPECT_GT(stream.windows[w].compute_time_s, 0.0);
    } else {
      EXPECT_EQ(stream.windows[w].compute_time_s, 0.0);
    }
  }
  EXPECT_FALSE(stream.diagnostics) << "no limits: nothing is recorded";
  for (const double weight : runtime.window_weights) EXPECT_EQ(weight, 1.0);
  EXPECT_EQ(runtime.finalize_calls, 1u);
  EXPECT_EQ(runtime.tail_chunk_calls, 0u);
}

TEST(AlignedStream, WithoutATailTheStreamEndsWhereTheAdvancedBranchEnds) {
  DelayWindowRuntime runtime(kDt, 2, 6);
  ShaperWindowRequest request = AlignedRequest();
  request.finalize_tail = false;
  request.vibration_shaping_weight = 0.7;
  const Stream stream = RunStream(runtime, request);
  ASSERT_EQ(stream.joined.positions.rows(), kRows - 6);
  testing::ExpectNearScaled(stream.joined.positions, Move().topRows(kRows - 6), 1e-12, "positions");
  EXPECT_EQ(runtime.finalize_calls, 0u);
}

TEST(AlignedStream, ProductionRunsOnceOnTheFirstPrefillWhateverItsCount) {
  DelayWindowRuntime runtime(kDt, 2, 6);
  WindowingService service(runtime, nullptr);
  const auto handle = service.CreateWindowedBuffer(AlignedRequest());
  EXPECT_TRUE(handle->HasNext());
  EXPECT_EQ(handle->PrefillWindows(std::size_t{0}), 0u);
  EXPECT_EQ(runtime.window_calls, 15u) << "every window was shaped";
  EXPECT_EQ(handle->PopWindow(), std::nullopt);
  EXPECT_EQ(handle->FinishTail(), std::nullopt) << "aligned streams have no tail windows";
  EXPECT_EQ(handle->PrefillWindows(), 1u);
  EXPECT_EQ(handle->PrefillWindows(std::nullopt), 16u);
  EXPECT_EQ(runtime.window_calls, 15u);
}

// The aligned stream's tail is part of its output: asked for before the
// command is shaped, it is refused and the stream is made as if it had
// never been asked.
TEST(AlignedStream, AnEarlyTailIsRefusedAndLeavesTheStreamAsItWas) {
  DelayWindowRuntime runtime(kDt, 2, 6);
  WindowingService service(runtime, nullptr);
  const auto handle = service.CreateWindowedBuffer(AlignedRequest());
  testing::ExpectStdError<std::runtime_error>(
      [&] { handle->FinishTail(); },
      "finalize_tail() cannot run while command windows remain (15 not shaped yet): the tail follows the last "
      "command window; produce them with prefill() or fill_available() first.");
  EXPECT_EQ(runtime.window_calls + runtime.finalize_calls + runtime.tail_chunk_calls, 0u);
  const std::vector<ShapedTrajectoryWindow> windows = testing::DrainWindows(*handle);

  DelayWindowRuntime untouched(kDt, 2, 6);
  const Stream expected = RunStream(untouched, AlignedRequest());
  ASSERT_EQ(windows.size(), expected.windows.size());
  const ShapedTrajectoryWindow joined = testing::JoinWindows(windows);
  EXPECT_TRUE(joined.positions == expected.joined.positions);
  EXPECT_TRUE(joined.velocities == expected.joined.velocities);
  EXPECT_TRUE(joined.accelerations == expected.joined.accelerations);
  EXPECT_TRUE(joined.time_s == expected.joined.time_s);
  EXPECT_EQ(runtime.finalize_calls, 1u);
}

// An alignment plan needs the aligned-tail strategy, one weight above 0 and
// a command that comes to rest.
TEST(AlignedStream, PlainModeWhenThereIsNothingToAlign) {
  const auto tail_rows = [](const std::function<void(ShaperWindowRequest&)>& change) {
    DelayWindowRuntime runtime(kDt, 2, 6);
    ShaperWindowRequest request = AlignedRequest();
    change(request);
    const Stream stream = RunStream(runtime, request);
    return std::count_if(stream.windows.begin(), stream.windows.end(), [](const auto& w) { return w.is_tail; });
  };
  EXPECT_EQ(tail_rows([](auto&) {}), 0);
  EXPECT_GT(tail_rows([](auto& r) { r.vibration_shaping_weight = 0.0; }), 0);
  EXPECT_GT(tail_rows([](auto& r) { r.residual_shaping_strategy.reset(); }), 0);
  EXPECT_GT(tail_rows([](auto& r) { r.vibration_shaping_weight_profile = Eigen::VectorXd::Ones(kRows); }), 0);
  EXPECT_GT(tail_rows([](auto& r) { r.command = RowMajorMatrixXd::Ones(kRows, 2); }), 0) << "never moves";
}

TEST(AlignedStream, AFailedProductionEndsTheStreamAndNamesEverySample) {
  DelayWindowRuntime runtime(kDt, 2, 6);
  runtime.fail_window_call = 3;
  WindowingService service(runtime, nullptr);
  const auto handle = service.CreateWindowedBuffer(AlignedRequest());
  EXPECT_THROW(handle->PrefillWindows(), std::runtime_error);
  EXPECT_FALSE(handle->HasNext());
  testing::ExpectStdError<std::runtime_error>(
      [&] { handle->PrefillWindows(std::nullopt); },
      "window stream failed: samples [0, 151) were lost and the stream cannot continue: window shaping exploded");
}

// --- The outcomes of the step -----------------------------------------------------------

TEST(WindowResidualStep, LimitsWithoutAnAdvanceGiveTheRawCommandAndARecord) {
  DelayWindowRuntime runtime(kDt, 2, 0);  // no lag: nothing to advance
  ShaperWindowRequest request = AlignedRequest();
  request.residual_switch_limits = LimitsAbove(1.5);
  const Stream stream = RunStream(runtime, request);
  EXPECT_EQ(stream.joined.positions, Move());
  ExpectFallbackRecord(stream.diagnostics, "the shaped branch never produced a valid residual alignment",
                       "alignment_unavailable", "alignment");
}

TEST(WindowResidualStep, WithoutLimitsOrAdvanceTheUnalignedBlendCoversEveryRow) {
  DelayWindowRuntime runtime(kDt, 2, 0);
  const Stream stream = RunStream(runtime, AlignedRequest());
  EXPECT_EQ(stream.joined.positions, Move());
  EXPECT_FALSE(stream.diagnostics);
}

// A lag longer than the command: without its tail the branch never leaves
// its rest, so it never reaches the raw path at the transition start and
// nothing is advanced. With no transition margin the unaligned blend would
// switch from the moving command onto the resting branch within one sample;
// the stream keeps the plain blend of every row (here the resting branch)
// instead, and says why, although no limits were given.
TEST(WindowResidualStep, AnUnalignedBlendThatWouldJumpGivesThePlainBlendAndARecord) {
  DelayWindowRuntime runtime(kDt, 2, 140);
  ShaperWindowRequest request = AlignedRequest();
  request.finalize_tail = false;
  const Stream stream = RunStream(runtime, request);
  EXPECT_EQ(stream.joined.positions, RowMajorMatrixXd::Zero(kRows, 2));
  ASSERT_TRUE(stream.diagnostics);
  EXPECT_EQ(stream.diagnostics->fallback_action, "full_shaper");
  EXPECT_EQ(stream.diagnostics->fallback_reason, "position_jump");
  EXPECT_EQ(stream.diagnostics->failure_stage, "alignment");
  EXPECT_EQ(stream.diagnostics->fallback_reasons,
            (std::vector<std::string>{"the shaped branch never produced a valid residual alignment",
                                      *stream.diagnostics->fallback_detail}));
}

TEST(WindowResidualStep, APlannerInTimeSplicesItsSegmentBetweenRawAndAlignedRows) {
  DelayWindowRuntime runtime(kDt, 2, 6);
  ShaperWindowRequest request = AlignedRequest();
  const ResidualSwitchLimits limits = LimitsAbove(1.5);
  request.residual_switch_limits = limits;
  request.residual_transition_margin_s = 0.1;
  const Stream stream = RunStream(runtime, request);
  ASSERT_TRUE(stream.diagnostics);
  const ResidualSwitchSearchDiagnostics& d = *stream.diagnostics;
  ASSERT_TRUE(d.selected_candidate);
  EXPECT_FALSE(d.fallback_action);
  const std::size_t start = d.selected_candidate->switch_start_index;
  EXPECT_DOUBLE_EQ(*d.window_deadline_s, static_cast<double>(start) * kDt);
  EXPECT_TRUE(*d.window_timing_qualified);
  EXPECT_DOUBLE_EQ(*d.window_deadline_margin_s, *d.window_deadline_s - *d.window_solve_time_s);
  EXPECT_GE(stream.windows.front().compute_time_s, *d.window_solve_time_s);

  const RowMajorMatrixXd& output = stream.joined.positions;
  ASSERT_EQ(output.rows(), kRows);
  const auto s = static_cast<Eigen::Index>(start);
  EXPECT_EQ(output.topRows(s), Move().topRows(s)) << "the raw command before the switch";
  // The segment leaves the raw command and joins the aligned branch, which
  // for a pure delay is the raw command again; every box holds at the
  // native rate across both splices.
  const RowMajorMatrixXd velocity = Differences(output, 1);
  const RowMajorMatrixXd acceleration = Differences(output, 2);
  const RowMajorMatrixXd jerk = Differences(output, 3);
  for (Eigen::Index j = 0; j < 2; ++j) {
    EXPECT_LE(velocity.col(j).cwiseAbs().maxCoeff(), (*limits.max_velocity_rad_s)[j] * (1 + 1e-6)) << j;
    EXPECT_LE(acceleration.col(j).cwiseAbs().maxCoeff(), (*limits.max_acceleration_rad_s2)[j] * (1 + 1e-6)) << j;
    EXPECT_LE(jerk.col(j).cwiseAbs().maxCoeff(), (*limits.max_jerk_rad_s3)[j] * (1 + 1e-6)) << j;
  }
}

// The deadline of a switch is the time its first sample is due; a planner
// that finishes later leaves the raw command and says why.
TEST(WindowDeadline, ALateSolveBecomesARecordedFallback) {
  ResidualSwitchSearchDiagnostics diagnostics;
  diagnostics.attempts = 4;
  diagnostics.selected_candidate.emplace();
  diagnostics.fallback_reasons = {"duration=9: infeasible"};
  EXPECT_FALSE(detail::RecordWindowDeadline(diagnostics, 0.25, 0.1));
  const std::string text =
      "the selected candidate missed its switch-start emission deadline (solve_time_s=0.250000, deadline_s=0.100000)";
  EXPECT_EQ(diagnostics.fallback_reasons, (std::vector<std::string>{"duration=9: infeasible", text}));
  EXPECT_FALSE(diagnostics.selected_candidate);
  EXPECT_EQ(diagnostics.window_solve_time_s, 0.25);
  EXPECT_EQ(diagnostics.window_deadline_s, 0.1);
  EXPECT_EQ(diagnostics.window_deadline_margin_s, 0.1 - 0.25);
  EXPECT_EQ(diagnostics.window_timing_qualified, false);
  EXPECT_EQ(diagnostics.fallback_action, "raw_passthrough");
  EXPECT_EQ(diagnostics.fallback_reason, "window_deadline_missed");
  EXPECT_EQ(diagnostics.failure_stage, "window_deadline");
  EXPECT_EQ(diagnostics.fallback_detail, text);
  EXPECT_EQ(diagnostics.attempts, 4u);
}

TEST(WindowDeadline, ASolveExactlyOnTimeKeepsItsCandidate) {
  for (const auto& [solve_s, deadline_s] : std::vector<std::pair<double, double>>{{0.1, 0.1}, {0.0, 0.0}, {0.01, 2.0}}) {
    ResidualSwitchSearchDiagnostics diagnostics;
    diagnostics.selected_candidate.emplace();
    EXPECT_TRUE(detail::RecordWindowDeadline(diagnostics, solve_s, deadline_s));
    EXPECT_TRUE(diagnostics.selected_candidate);
    EXPECT_EQ(diagnostics.window_timing_qualified, true);
    EXPECT_FALSE(diagnostics.fallback_action);
    EXPECT_TRUE(diagnostics.fallback_reasons.empty());
  }
}

TEST(WindowResidualStep, AnExhaustedSearchKeepsThePlannersDiagnostics) {
  DelayWindowRuntime runtime(kDt, 2, 6);
  ShaperWindowRequest request = AlignedRequest();
  ResidualSwitchLimits limits = LimitsAbove(1.5);
  limits.max_jerk_rad_s3 = Vec({1e-6, 1e-6});
  limits.max_qp_attempts = 3;
  request.residual_switch_limits = limits;
  request.residual_transition_margin_s = 0.1;
  const Stream stream = RunStream(runtime, request);
  ASSERT_TRUE(stream.diagnostics);
  EXPECT_EQ(stream.diagnostics->attempts, 3u);
  EXPECT_EQ(stream.diagnostics->fallback_action, "full_shaper");
  EXPECT_EQ(stream.diagnostics->fallback_reason, "planner_search_exhausted");
  EXPECT_EQ(stream.diagnostics->failure_stage, "candidate_search");
  EXPECT_FALSE(stream.diagnostics->window_timing_qualified);
  // Declined before any window was handed out: plain shaping, not the raw
  // command.
  const ShapedTrajectoryWindow plain = PlainStream(6);
  EXPECT_EQ(stream.joined.positions, plain.positions);
  EXPECT_EQ(stream.joined.velocities, plain.velocities);
  EXPECT_EQ(stream.joined.accelerations, plain.accelerations);
  EXPECT_EQ(stream.joined.time_s, plain.time_s);
}

TEST(WindowResidualStep, APlannerThatRefusesItsInputIsRecordedWithItsText) {
  DelayWindowRuntime runtime(kDt, 2, 6);
  ShaperWindowRequest request = AlignedRequest();
  ResidualSwitchLimits limits = LimitsAbove(1.5);
  limits.max_search_s = kDt;  // no duration of 4 samples fits
  request.residual_switch_limits = limits;
  const Stream stream = RunStream(runtime, request);
  testing::ExpectFallback(
      stream.diagnostics, "full_shaper", "window_candidate_unavailable", "window_deadline",
      "no constrained-switch candidate was available (the constrained switch search range is empty)");
  EXPECT_EQ(stream.joined.positions, PlainStream(6).positions);
}

// With the default margin of 0 the transition starts at the target itself;
// the switch may then start one sample earlier, and is planned.
TEST(WindowResidualStep, ATransitionAtTheTargetStillPlansASwitch) {
  DelayWindowRuntime runtime(kDt, 2, 6);
  ShaperWindowRequest request = AlignedRequest();
  request.residual_switch_limits = LimitsAbove(1.5);
  const Stream stream = RunStream(runtime, request);
  ASSERT_TRUE(stream.diagnostics);
  EXPECT_TRUE(stream.diagnostics->selected_candidate) << stream.diagnostics->fallback_detail.value_or("");
  EXPECT_FALSE(stream.diagnostics->fallback_action);
}

// A delay that also slows the command down lags more the later it is, so
// the output outlasts the command; the extra duration is measured against
// the command's own span, not against the span the tail lengthened it to.
TEST(WindowResidualStep, ExtraDurationIsMeasuredAgainstTheCommandsOwnSpan) {
  DelayWindowRuntime runtime(kDt, 2, 3, 1.2);
  ShaperWindowRequest request = AlignedRequest();
  ResidualSwitchLimits limits = LimitsAbove(3.0);
  limits.max_extra_duration_fraction = 0.02;
  request.residual_switch_limits = limits;
  request.residual_transition_margin_s = 0.1;
  const Stream stream = RunStream(runtime, request);
  ASSERT_TRUE(stream.diagnostics);
  // The rows a switch would have left: those of the same stream allowed
  // any extra duration.
  DelayWindowRuntime unbounded_runtime(kDt, 2, 3, 1.2);
  ShaperWindowRequest unbounded = request;
  unbounded.residual_switch_limits->max_extra_duration_fraction.reset();
  const Eigen::Index rows = RunStream(unbounded_runtime, unbounded).joined.positions.rows();
  ASSERT_GT(rows, kRows);
  const double expected = static_cast<double>(rows - 1) / static_cast<double>(kRows - 1) - 1.0;
  ASSERT_FALSE(stream.diagnostics->candidates.empty());
  for (const auto& candidate : stream.diagnostics->candidates) {
    EXPECT_NEAR(*candidate.extra_duration_fraction, expected, 1e-12);
    EXPECT_EQ(candidate.smoothness_rejection_reason, "extra-duration threshold was exceeded");
  }
  EXPECT_EQ(stream.diagnostics->fallback_reason, "planner_search_exhausted");
  EXPECT_EQ(stream.joined.positions, PlainStream(3, 1.2).positions);
}

// --- What the handle tells of raw rows ---------------------------------------------------

struct RawRowsCase {
  const char* name;
  int lag_samples;
  std::function<void(ShaperWindowRequest&)> change;
  bool raw_passthrough;
};

void PrintTo(const RawRowsCase& c, std::ostream* os) { *os << c.name; }

class HandedOutRawRows : public ::testing::TestWithParam<RawRowsCase> {};

// The handle says so exactly when the rows it popped are the raw command in
// place of the aligned output, whichever way the step got there; the raw
// rows before a spliced switch are the aligned output itself.
TEST_P(HandedOutRawRows, OnceAWindowOfTheRawPassthroughIsPopped) {
  const RawRowsCase& c = GetParam();
  DelayWindowRuntime runtime(kDt, 2, c.lag_samples);
  ShaperWindowRequest request = AlignedRequest();
  c.change(request);
  WindowingService service(runtime, nullptr);
  const auto handle = service.CreateWindowedBuffer(request);
  ASSERT_GT(handle->PrefillWindows(std::nullopt), 1u);
  EXPECT_FALSE(handle->HandedOutRawRows()) << "nothing popped yet";
  ASSERT_TRUE(handle->PopWindow());
  EXPECT_EQ(handle->HandedOutRawRows(), c.raw_passthrough);
  const auto diagnostics = service.LastResidualSwitchDiagnostics();
  EXPECT_EQ(diagnostics && diagnostics->fallback_action == "raw_passthrough", c.raw_passthrough);
  handle->Close();
  EXPECT_EQ(handle->HandedOutRawRows(), c.raw_passthrough) << "kept after Close";
}

ResidualSwitchLimits ExhaustingLimits() {
  ResidualSwitchLimits limits = LimitsAbove(1.5);
  limits.max_jerk_rad_s3 = Vec({1e-6, 1e-6});
  limits.max_qp_attempts = 3;
  return limits;
}

INSTANTIATE_TEST_SUITE_P(
    Step, HandedOutRawRows,
    ::testing::Values(
        RawRowsCase{"aligned_blend", 6, [](ShaperWindowRequest&) {}, false},
        RawRowsCase{"plain_stream", 6, [](ShaperWindowRequest& r) { r.residual_shaping_strategy.reset(); }, false},
        RawRowsCase{"plain_blend_for_a_jump", 140, [](ShaperWindowRequest& r) { r.finalize_tail = false; }, false},
        RawRowsCase{"spliced_switch", 6,
                    [](ShaperWindowRequest& r) {
                      r.residual_switch_limits = LimitsAbove(1.5);
                      r.residual_transition_margin_s = 0.1;
                    },
                    false},
        RawRowsCase{"alignment_unavailable", 0,
                    [](ShaperWindowRequest& r) { r.residual_switch_limits = LimitsAbove(1.5); }, true},
        RawRowsCase{"search_exhausted", 6,
                    [](ShaperWindowRequest& r) {
                      r.residual_switch_limits = ExhaustingLimits();
                      r.residual_transition_margin_s = 0.1;
                    },
                    false},
        RawRowsCase{"planner_refused", 6,
                    [](ShaperWindowRequest& r) {
                      ResidualSwitchLimits limits = LimitsAbove(1.5);
                      limits.max_search_s = kDt;
                      r.residual_switch_limits = limits;
                    },
                    false}),
    [](const ::testing::TestParamInfo<RawRowsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::control::shaper
