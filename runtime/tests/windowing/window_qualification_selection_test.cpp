// Real-time qualification and window selection of joint-space streams, on a
// runtime whose window shaping takes scripted wall times: the verdicts are
// recomputed from a playback simulated event by event, independently of the
// margin formula.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <vector>

#include "delay_window_runtime.h"
#include "vantrel/control/shaper/windowing_service.h"
#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/window_streams.h"

namespace vantrel::control::shaper {
namespace {

using fakes::DelayWindowRuntime;
using native::RowMajorMatrixXd;

constexpr double kDt = 0.001;

// A plain stream without tail (the runtime reports no delay) of `rows`
// samples in windows of `window_s`.
ShaperWindowRequest Stream(Eigen::Index rows, double window_s, std::size_t prefill) {
  ShaperWindowRequest request;
  request.command = RowMajorMatrixXd::Zero(rows, 1);
  request.command.col(0) = Eigen::VectorXd::LinSpaced(rows, 0.0, 1.0);
  request.window_s = window_s;
  request.prefill_windows = prefill;
  request.residual_shaping_strategy.reset();
  request.finalize_tail = false;
  request.reset_on_start = false;
  return request;
}

// What a playback shows: the windows that were not ready when due, and the
// least time by which a window was ready before it was due (negative when
// late).
struct Playback {
  std::size_t late = 0;
  double min_margin_s = 0.0;
};

// Playback that starts once the prefilled windows are ready, and never
// before the first window is, and never waits; a window not ready at its
// start is late.
Playback PlayBack(const std::vector<double>& compute_s, const std::vector<double>& duration_s, std::size_t prefill) {
  std::vector<double> ready(compute_s.size());
  std::partial_sum(compute_s.begin(), compute_s.end(), ready.begin());
  const std::size_t credited = std::min(prefill, compute_s.size());
  double start = std::max(credited == 0 ? 0.0 : ready[credited - 1], ready[0]);
  Playback playback{0, std::numeric_limits<double>::infinity()};
  for (std::size_t i = 0; i < compute_s.size(); ++i) {
    if (ready[i] > start) ++playback.late;
    playback.min_margin_s = std::min(playback.min_margin_s, start - ready[i]);
    start += duration_s[i];
  }
  return playback;
}

// The windows of `request` as a caller drains them, each window's compute
// time as the stream measured it and its duration.
struct Measured {
  std::vector<double> compute_s;
  std::vector<double> duration_s;
};

Measured DrainMeasured(const ShaperWindowRequest& request, const std::vector<double>& scripted_compute_s) {
  DelayWindowRuntime runtime(kDt, 1, 0);
  runtime.window_compute_s = scripted_compute_s;
  WindowingService service(runtime, nullptr);
  Measured measured;
  for (const auto& window : testing::DrainWindows(*service.CreateWindowedBuffer(request))) {
    measured.compute_s.push_back(window.compute_time_s);
    measured.duration_s.push_back(static_cast<double>(window.positions.rows()) * kDt);
  }
  return measured;
}

struct Scripted {
  const char* name;
  std::vector<double> compute_s;  // per window
  std::size_t prefill;
  double limit;
};

class ScriptedQualification : public ::testing::TestWithParam<Scripted> {};

TEST_P(ScriptedQualification, AgreesWithASimulatedPlaybackOfTheMeasuredWindows) {
  const Scripted& c = GetParam();
  const ShaperWindowRequest request = Stream(static_cast<Eigen::Index>(50 * c.compute_s.size()), 0.05, c.prefill);

  // The stream as a caller drains it, to read each window's measured time.
  const auto [compute_s, duration_s] = DrainMeasured(request, c.compute_s);

  DelayWindowRuntime runtime(kDt, 1, 0);
  runtime.window_compute_s = c.compute_s;
  WindowingService service(runtime, nullptr);
  const ShaperWindowQualificationResult result = service.QualifyWindowedBuffer(request, c.limit);
  EXPECT_EQ(runtime.resets, 1u) << "qualification resets whatever the request says";
  EXPECT_EQ(result.measured_windows, c.compute_s.size());
  EXPECT_EQ(result.window_s, 0.05);
  EXPECT_EQ(result.prefill_windows, c.prefill);
  EXPECT_EQ(result.compute_fraction_limit, c.limit);
  // The scripted times differ by far more than the measurement's jitter, so
  // both runs reach the same verdicts.
  const Playback playback = PlayBack(compute_s, duration_s, c.prefill);
  const std::size_t late = playback.late;
  EXPECT_EQ(result.underruns, late);
  EXPECT_NEAR(result.min_buffer_margin_s, playback.min_margin_s, 0.015);
  double worst_fraction = 0.0;
  for (std::size_t i = 0; i < compute_s.size(); ++i) worst_fraction = std::max(worst_fraction, compute_s[i] / 0.05);
  EXPECT_EQ(result.passed, late == 0 && worst_fraction <= c.limit);
  const double slowest = *std::max_element(c.compute_s.begin(), c.compute_s.end());
  EXPECT_GE(result.max_window_s, slowest);
  EXPECT_LT(result.max_window_s, slowest + 0.02);
  EXPECT_GE(result.qualification_elapsed_s, std::accumulate(c.compute_s.begin(), c.compute_s.end(), 0.0));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScriptedQualification,
    ::testing::Values(
        // Windows of 0.05 s computed in 0.025 s and 0.1 s with one window
        // prefilled: playback starts at 0.025 s and reaches the second window
        // at 0.075 s, which is ready only at 0.125 s (margins 0 and −0.05).
        Scripted{"SlowSecondWindowUnderruns", {0.025, 0.1}, 1, 4.0},
        // The same with both windows prefilled: no underrun, but the second
        // window's compute fraction of 2 is over a limit of 1.5.
        Scripted{"PrefilledButOverBudget", {0.025, 0.1}, 2, 1.5},
        Scripted{"FastWindowsPass", {0.005, 0.005, 0.005}, 1, 0.5},
        // Without prefill playback starts when the first window is ready, so
        // it is on time and the fast ones after it are early.
        Scripted{"NoPrefillStartsWithTheFirstWindow", {0.02, 0.0, 0.0}, 0, 1.0}),
    [](const ::testing::TestParamInfo<Scripted>& info) { return std::string(info.param.name); });

// Playback starts when the prefilled first window is ready, at 0.025 s, and
// reaches the second window at 0.075 s, 0.05 s before it is ready at 0.125 s.
TEST(QualifyWindowedBuffer, TheSlowSecondWindowIsLateByWhatPlaybackShows) {
  DelayWindowRuntime runtime(kDt, 1, 0);
  runtime.window_compute_s = {0.025, 0.1};
  WindowingService service(runtime, nullptr);
  const ShaperWindowRequest request = Stream(100, 0.05, 1);
  const ShaperWindowQualificationResult result = service.QualifyWindowedBuffer(request, 4.0);
  const auto [compute_s, duration_s] = DrainMeasured(request, runtime.window_compute_s);
  const Playback playback = PlayBack(compute_s, duration_s, 1);
  EXPECT_NEAR(playback.min_margin_s, -0.05, 0.015);
  EXPECT_NEAR(result.min_buffer_margin_s, playback.min_margin_s, 0.015);
  EXPECT_EQ(result.underruns, 1u);
  EXPECT_FALSE(result.passed);
}

TEST(QualifyWindowedBuffer, RefusesABadLimitBeforeAnythingRuns) {
  DelayWindowRuntime runtime(kDt, 1, 0);
  WindowingService service(runtime, nullptr);
  for (const double limit : {0.0, -1.0, std::numeric_limits<double>::infinity()}) {
    testing::ExpectInvalidArgument([&] { service.QualifyWindowedBuffer(Stream(10, 0.005, 1), limit); },
                                   "compute_fraction_limit must be finite and positive.");
  }
  EXPECT_EQ(runtime.resets, 0u);
}

TEST(QualifyWindowedBuffer, AStreamWithoutWindowsPasses) {
  DelayWindowRuntime runtime(kDt, 1, 0);
  WindowingService service(runtime, nullptr);
  const ShaperWindowQualificationResult result = service.QualifyWindowedBuffer(Stream(0, 0.05, 1), 1.0);
  EXPECT_TRUE(result.passed);
  EXPECT_EQ(result.measured_windows, 0u);
  EXPECT_EQ(result.max_window_s, 0.0);
}

TEST(QualifyWindowedBuffer, ProducesTheTailEvenWhenTheRequestDoesNotAskForIt) {
  DelayWindowRuntime runtime(kDt, 1, 12);
  WindowingService service(runtime, nullptr);
  const ShaperWindowQualificationResult result = service.QualifyWindowedBuffer(Stream(20, 0.005, 1), 100.0);
  EXPECT_EQ(result.measured_windows, 4u + 3u) << "four windows of 5, then 12 tail rows in chunks of 5";
}

// Every window takes 15 ms: windows of 10 ms cannot keep up, windows of
// 40 ms can.
TEST(SelectQualifiedWindow, TheFirstPassingCandidateWinsInTheGivenOrder) {
  DelayWindowRuntime runtime(kDt, 1, 0);
  runtime.window_compute_s = {0.015};
  WindowingService service(runtime, nullptr);
  const ShaperWindowRequest request = Stream(80, 0.0, 1);
  const ShaperWindowQualificationResult chosen = service.SelectQualifiedWindow(request, {0.01, 0.04, 0.08}, 1.0);
  EXPECT_EQ(chosen.window_s, 0.04);
  EXPECT_TRUE(chosen.passed);
  EXPECT_EQ(chosen.measured_windows, 2u);
  // The elapsed time covers the failed 10 ms candidate (8 windows) too.
  EXPECT_GE(chosen.qualification_elapsed_s, 10 * 0.015);
  EXPECT_EQ(service.SelectQualifiedWindow(request, {0.08, 0.04}, 1.0).window_s, 0.08)
      << "not the shortest passing one";
}

TEST(SelectQualifiedWindow, ALaterCandidatesErrorSurfacesOnlyWhenTheEarlierOnesFail) {
  DelayWindowRuntime runtime(kDt, 1, 0);
  runtime.window_compute_s = {0.015};
  WindowingService service(runtime, nullptr);
  const ShaperWindowRequest request = Stream(80, 0.0, 1);
  EXPECT_EQ(service.SelectQualifiedWindow(request, {0.04, -1.0}, 1.0).window_s, 0.04);
  testing::ExpectInvalidArgument([&] { service.SelectQualifiedWindow(request, {0.01, -1.0}, 1.0); },
                                 "window candidate durations must be finite and positive.");
  testing::ExpectStdError<std::runtime_error>([&] { service.SelectQualifiedWindow(request, {0.01, 0.005}, 1.0); },
                                              "No window candidate passed real-time qualification.");
  testing::ExpectInvalidArgument([&] { service.SelectQualifiedWindow(request, {}, 1.0); },
                                 "window_candidates_s must contain at least one value.");
}

}  // namespace
}  // namespace vantrel::control::shaper
