// Aligned window streams whose residual switch is planned on a worker while
// their first windows go out, on a runtime whose shaper is a pure delay:
// against the same stream planned inline, whatever the consumer's pace; the
// raw command when the plan comes too late or declines; the deadline the
// switch is held to, and what qualification says of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "delay_window_runtime.h"
#include "two_joint_stop.h"
#include "vantrel/control/shaper/windowing_service.h"
#include "vantrel/testing/matrix_values.h"
#include "vantrel/testing/window_streams.h"

namespace vantrel::control::shaper {
namespace {

using fakes::DelayWindowRuntime;
using native::RowMajorMatrixXd;
using testing::Vec;
using window::ShapedTrajectoryWindow;

constexpr double kDt = 0.01;
constexpr std::size_t kDelaySamples = 6;
// Windows of 10 samples, released as 9-row output windows.
constexpr double kWindowS = 0.1;
constexpr std::size_t kApplyRows = 9;

// Two joints: one second at rest, a quintic move of one second, 0.3 s at
// rest. The switch starts more than a second into the stream, long after
// its plan is in, even under ThreadSanitizer.
RowMajorMatrixXd RestThenMove() { return fakes::QuinticStop(231, 1.0, kDt); }

// Boxes 1.5 times the move's own peaks (quintic: 1.875, 5.77 and 60 times
// the distance over powers of its duration); command-space candidates.
ResidualSwitchLimits Limits() {
  ResidualSwitchLimits limits;
  limits.max_velocity_rad_s = Vec({1.125, 0.85});
  limits.max_acceleration_rad_s2 = Vec({3.46, 2.6});
  limits.max_jerk_rad_s3 = Vec({36.0, 27.0});
  limits.modal_config.reset();
  return limits;
}

// No segment keeps a jerk this small: the planner exhausts its search.
ResidualSwitchLimits DecliningLimits() {
  ResidualSwitchLimits limits = Limits();
  limits.max_jerk_rad_s3 = Vec({1e-6, 1e-6});
  limits.max_qp_attempts = 3;
  return limits;
}

ShaperWindowRequest Request(bool on_worker, std::size_t prefill_windows = 1) {
  ShaperWindowRequest request;
  request.command = RestThenMove();
  request.window_s = kWindowS;
  request.residual_switch_limits = Limits();
  request.residual_transition_margin_s = 0.1;
  request.prefill_windows = prefill_windows;
  request.plan_switch_on_worker = on_worker;
  return request;
}

struct Stream {
  std::vector<ShapedTrajectoryWindow> windows;
  ShapedTrajectoryWindow joined;
  std::optional<ResidualSwitchSearchDiagnostics> diagnostics;
  bool handed_out_raw_rows = false;
};

// How a consumer asks for windows.
enum class Pace { kOneAtATime, kAllAtOnce, kPrefillThenOne };

Stream RunStream(const ShaperWindowRequest& request, Pace pace = Pace::kOneAtATime) {
  DelayWindowRuntime runtime(kDt, 2, kDelaySamples);
  WindowingService service(runtime, nullptr);
  const auto handle = service.CreateWindowedBuffer(request);
  Stream stream;
  if (pace == Pace::kAllAtOnce) handle->PrefillWindows(std::nullopt);
  if (pace == Pace::kPrefillThenOne) handle->PrefillWindows();
  stream.windows = testing::DrainWindows(*handle);
  stream.joined = testing::JoinWindows(stream.windows);
  // Closing takes a plan that outlasted the stream.
  handle->Close();
  stream.handed_out_raw_rows = handle->HandedOutRawRows();
  stream.diagnostics = service.LastResidualSwitchDiagnostics();
  return stream;
}

void ExpectSameRows(const ShapedTrajectoryWindow& got, const ShapedTrajectoryWindow& expected) {
  ASSERT_EQ(got.positions.rows(), expected.positions.rows());
  EXPECT_EQ(got.time_s, expected.time_s);
  EXPECT_EQ(got.positions, expected.positions);
  EXPECT_EQ(got.velocities, expected.velocities);
  EXPECT_EQ(got.accelerations, expected.accelerations);
}

// When a consumer that keeps `ahead` windows ready asks for the window that
// holds sample `start`: when the window `ahead` places before it starts to
// play, every window before that one playing 9 rows.
double DueS(std::size_t start, std::size_t ahead) {
  const std::size_t window = start / kApplyRows;
  return window <= ahead ? 0.0 : static_cast<double>((window - ahead) * kApplyRows) * kDt;
}

struct PaceCase {
  const char* name;
  Pace pace;
  std::size_t prefill_windows;
};

void PrintTo(const PaceCase& c, std::ostream* os) { *os << c.name; }

class SwitchOnWorker : public ::testing::TestWithParam<PaceCase> {};

// However the consumer asks, the windows before the switch go out while it
// is planned, and the stream is the inline stream bit for bit.
TEST_P(SwitchOnWorker, GivesTheInlineStreamWhenThePlanIsInTime) {
  const PaceCase& c = GetParam();
  const Stream inline_stream = RunStream(Request(false, c.prefill_windows));
  ASSERT_TRUE(inline_stream.diagnostics && inline_stream.diagnostics->selected_candidate);
  const Stream stream = RunStream(Request(true, c.prefill_windows), c.pace);
  ASSERT_TRUE(stream.diagnostics);
  const ResidualSwitchSearchDiagnostics& d = *stream.diagnostics;
  ASSERT_TRUE(d.selected_candidate) << d.fallback_detail.value_or("");
  const std::size_t start = d.selected_candidate->switch_start_index;
  EXPECT_EQ(start, inline_stream.diagnostics->selected_candidate->switch_start_index);
  ExpectSameRows(stream.joined, inline_stream.joined);
  EXPECT_GT(start, 2 * kApplyRows) << "the switch lies past the windows handed out at once";
  EXPECT_EQ(*d.window_deadline_s, DueS(start, c.prefill_windows));
  EXPECT_TRUE(*d.window_timing_qualified);
  EXPECT_EQ(*d.window_deadline_margin_s, *d.window_deadline_s - *d.window_solve_time_s);
  EXPECT_FALSE(stream.handed_out_raw_rows);
}

INSTANTIATE_TEST_SUITE_P(Consumers, SwitchOnWorker,
                         ::testing::Values(PaceCase{"one_at_a_time", Pace::kOneAtATime, 1},
                                           PaceCase{"all_at_once", Pace::kAllAtOnce, 1},
                                           PaceCase{"three_ready", Pace::kPrefillThenOne, 3}),
                         ::testing::PrintToStringParamName());

struct RawCase {
  const char* name;
  ShaperWindowRequest request;
  std::string reason;
  std::string stage;
};

void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class SwitchOnWorkerFallsBack : public ::testing::TestWithParam<RawCase> {};

// Once windows are out, the raw command goes on: after a switch whose window
// was due before its plan came (every window is due at once for a consumer
// that keeps them all ready), and after a declined switch, which inline
// would have given plain shaping.
TEST_P(SwitchOnWorkerFallsBack, ToTheRawCommandOnceWindowsAreOut) {
  const RawCase& c = GetParam();
  const Stream stream = RunStream(c.request);
  ASSERT_TRUE(stream.diagnostics);
  EXPECT_EQ(stream.diagnostics->fallback_action, "raw_passthrough");
  EXPECT_EQ(stream.diagnostics->fallback_reason, c.reason);
  EXPECT_EQ(stream.diagnostics->failure_stage, c.stage);
  EXPECT_FALSE(stream.diagnostics->selected_candidate);
  // As many rows as a switched stream: those the advanced branch reaches.
  const Eigen::Index rows = RunStream(Request(false)).joined.positions.rows();
  ASSERT_EQ(stream.joined.positions.rows(), rows);
  EXPECT_EQ(stream.joined.positions, RestThenMove().topRows(rows));
  EXPECT_TRUE(stream.handed_out_raw_rows);
}

RawCase LateCase() {
  RawCase c{"late", Request(true, 1000), "window_deadline_missed", "window_deadline"};
  return c;
}

RawCase DeclinedCase() {
  RawCase c{"declined", Request(true), "planner_search_exhausted", "candidate_search"};
  c.request.residual_switch_limits = DecliningLimits();
  return c;
}

INSTANTIATE_TEST_SUITE_P(Outcomes, SwitchOnWorkerFallsBack, ::testing::Values(LateCase(), DeclinedCase()),
                         ::testing::PrintToStringParamName());

TEST(SwitchOnWorkerDeadline, IsZeroForASwitchInAWindowAskedForAtOnce) {
  const Stream stream = RunStream(Request(true, 1000));
  ASSERT_TRUE(stream.diagnostics);
  EXPECT_EQ(stream.diagnostics->window_deadline_s, 0.0);
  EXPECT_EQ(stream.diagnostics->window_timing_qualified, false);
  EXPECT_LT(*stream.diagnostics->window_deadline_margin_s, 0.0);
}

// A plan in progress cannot be stopped: closing the stream waits for it and
// records what it gave; destroying an unclosed one waits too.
TEST(SwitchOnWorkerClose, WaitsForThePlanAndRecordsIt) {
  DelayWindowRuntime runtime(kDt, 2, kDelaySamples);
  WindowingService service(runtime, nullptr);
  auto handle = service.CreateWindowedBuffer(Request(true));
  ASSERT_EQ(handle->PrefillWindows(std::size_t{1}), 1u);
  ASSERT_TRUE(handle->PopWindow());
  handle->Close();
  const auto diagnostics = service.LastResidualSwitchDiagnostics();
  ASSERT_TRUE(diagnostics);
  EXPECT_TRUE(diagnostics->selected_candidate) << "its window was never asked for";
  EXPECT_FALSE(handle->HasNext());

  handle = service.CreateWindowedBuffer(Request(true));
  ASSERT_EQ(handle->PrefillWindows(std::size_t{1}), 1u);
  handle.reset();
}

TEST(SwitchOnWorkerQualification, HoldsTheSwitchToItsDeadlineNotToTheBudget) {
  DelayWindowRuntime runtime(kDt, 2, kDelaySamples);
  WindowingService service(runtime, nullptr);
  // Whether production waited depends on how soon this plan comes; the
  // switch's deadline holds it either way.
  const ShaperWindowQualificationResult on_worker = service.QualifyWindowedBuffer(Request(true), 0.5);
  EXPECT_TRUE(on_worker.passed);
  ASSERT_TRUE(on_worker.switch_deadline_margin_s);
  EXPECT_GT(*on_worker.switch_deadline_margin_s, 0.0);

  // Every window is asked for at once: nothing waits, and the switch is late.
  const ShaperWindowQualificationResult late = service.QualifyWindowedBuffer(Request(true, 1000), 0.5);
  EXPECT_FALSE(late.passed) << "the switch missed its deadline";
  EXPECT_EQ(late.underruns, 0u);
  EXPECT_EQ(late.waited_for, QualificationWait::WINDOW_COMPUTE);
  ASSERT_TRUE(late.switch_deadline_margin_s);
  EXPECT_LT(*late.switch_deadline_margin_s, 0.0);

  const ShaperWindowQualificationResult planned_inline = service.QualifyWindowedBuffer(Request(false), 0.5);
  EXPECT_TRUE(planned_inline.passed);
  EXPECT_EQ(planned_inline.waited_for, QualificationWait::WINDOW_COMPUTE);
  EXPECT_TRUE(planned_inline.switch_deadline_margin_s);

  ShaperWindowRequest plain = Request(true);
  plain.residual_shaping_strategy.reset();
  const ShaperWindowQualificationResult without_switch = service.QualifyWindowedBuffer(plain, 0.5);
  EXPECT_EQ(without_switch.waited_for, QualificationWait::WINDOW_COMPUTE);
  EXPECT_FALSE(without_switch.switch_deadline_margin_s);
}

TEST(QualificationWaitName, NamesEachWait) {
  EXPECT_STREQ(QualificationWaitName(QualificationWait::WINDOW_COMPUTE), "window_compute");
  EXPECT_STREQ(QualificationWaitName(QualificationWait::SWITCH_DEADLINE), "switch_deadline");
}

// Many streams at once, each on its own runtime and driven at its own
// pace, some closed half way: every window handed out comes once, in order,
// whole, and holds the inline stream's rows when the switch was in time
// and the raw command's when it was not.
TEST(SwitchOnWorkerStress, NothingLostDuplicatedOrTorn) {
  const ShapedTrajectoryWindow switched_rows = RunStream(Request(false)).joined;
  const ShapedTrajectoryWindow raw_rows = RunStream(Request(true, 1000)).joined;
  constexpr int kThreads = 6;
  constexpr int kRounds = 4;
  std::atomic<int> in_time{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(17 + t));
      for (int round = 0; round < kRounds; ++round) {
        DelayWindowRuntime runtime(kDt, 2, kDelaySamples);
        WindowingService service(runtime, nullptr);
        const std::size_t ahead = 1 + random() % 3;
        const auto handle = service.CreateWindowedBuffer(Request(true, ahead));
        const std::size_t stop_after = random() % 4 == 0 ? 1 + random() % 20 : 1000;
        const int pause_us = static_cast<int>(random() % 3) * 500;
        std::vector<ShapedTrajectoryWindow> windows;
        while (handle->HasNext() && windows.size() < stop_after) {
          handle->PrefillWindows(std::size_t{1 + random() % 2});
          while (auto window = handle->PopWindow()) windows.push_back(std::move(*window));
          std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
        }
        handle->Close();
        const ShapedTrajectoryWindow joined = testing::JoinWindows(windows);
        const auto diagnostics = service.LastResidualSwitchDiagnostics();
        ASSERT_TRUE(diagnostics) << "thread " << t << " round " << round;
        const bool switched = diagnostics->selected_candidate.has_value();
        in_time += switched ? 1 : 0;
        const ShapedTrajectoryWindow& expected = switched ? switched_rows : raw_rows;
        const Eigen::Index rows = joined.positions.rows();
        ASSERT_LE(rows, expected.positions.rows());
        if (stop_after == 1000) {
          EXPECT_EQ(rows, expected.positions.rows()) << "thread " << t << " round " << round;
        }
        EXPECT_EQ(joined.time_s, expected.time_s.head(rows)) << "thread " << t << " round " << round;
        EXPECT_EQ(joined.positions, expected.positions.topRows(rows)) << "thread " << t << " round " << round;
        EXPECT_EQ(joined.velocities, expected.velocities.topRows(rows)) << "thread " << t << " round " << round;
        EXPECT_EQ(joined.accelerations, expected.accelerations.topRows(rows)) << "thread " << t << " round " << round;
        EXPECT_EQ(handle->HandedOutRawRows(), !switched && !windows.empty());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(in_time.load(), 0) << "no stream planned its switch in time";
}

}  // namespace
}  // namespace vantrel::control::shaper
