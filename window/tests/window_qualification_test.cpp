#include "vantrel/control/window/window_qualification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "vantrel/control/window/async_window_buffer.h"
#include "vantrel/control/window/finite_window_producer.h"
#include "vantrel/testing/expect_error.h"
#include "window_test_support.h"

namespace vantrel::control::window {
namespace {

using vantrel::testing::ExpectStdError;

TEST(QualifyWindowRecords, AStartThatWaitsForNothingUnderrunsFromTheSecondWindow) {
  // Prefill 1: playback starts at 0.5 s when window 0 is ready; window 1
  // starts at 0.75 s but is ready at 1.0 s, window 2 starts at 1.0 s and is
  // ready at 1.5 s.
  const WindowQualificationResult result = QualifyWindowRecords({0.5, 0.5, 0.5}, {0.25, 0.25, 0.25}, 1, 4.0);
  EXPECT_DOUBLE_EQ(result.min_buffer_margin_s, -0.5);
  EXPECT_EQ(result.underruns, 2u);
  EXPECT_FALSE(result.passed);
  EXPECT_EQ(result.max_window_s, 0.5);
  EXPECT_EQ(result.p99_window_s, 0.5);
  EXPECT_DOUBLE_EQ(result.qualification_elapsed_s, 1.5);
  EXPECT_EQ(result.measured_windows, 3u);
  EXPECT_EQ(result.prefill_windows, 1u);
  EXPECT_EQ(result.compute_fraction_limit, 4.0);

  // 0.5 / 0.25 = 2 > 1.5: every window also violates the budget; the
  // underruns do not change.
  const WindowQualificationResult tight = QualifyWindowRecords({0.5, 0.5, 0.5}, {0.25, 0.25, 0.25}, 1, 1.5);
  EXPECT_EQ(tight.underruns, 2u);
  EXPECT_FALSE(tight.passed);
}

TEST(QualifyWindowRecords, ASlowSecondWindowStallsPlaybackAndIsReported) {
  // 0.5 s windows computed in 0.25 s and 1.0 s: window 1 is due at 0.75 s
  // and ready at 1.25 s, a stall of 0.5 s.
  const WindowQualificationResult result = QualifyWindowRecords({0.25, 1.0}, {0.5, 0.5}, 1, 10.0);
  EXPECT_EQ(result.underruns, 1u);
  EXPECT_DOUBLE_EQ(result.min_buffer_margin_s, -0.5);
  EXPECT_FALSE(result.passed);
}

struct UnprefilledCase {
  const char* name;
  std::vector<double> compute_s;
  std::vector<double> duration_s;
  std::size_t prefill;
  double min_margin_s;
  std::size_t underruns;
};

class WithoutPrefill : public ::testing::TestWithParam<UnprefilledCase> {};

// Playback cannot begin before its first window exists: without prefill it
// starts when window 0 is ready, exactly as with a prefill of one.
TEST_P(WithoutPrefill, PlaybackStartsWhenTheFirstWindowIsReady) {
  const UnprefilledCase& given = GetParam();
  const WindowQualificationResult result = QualifyWindowRecords(given.compute_s, given.duration_s, given.prefill, 4.0);
  EXPECT_EQ(result.min_buffer_margin_s, given.min_margin_s);
  EXPECT_EQ(result.underruns, given.underruns);
  EXPECT_EQ(result.passed, given.underruns == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithoutPrefill,
    ::testing::Values(
        // Three 1 s windows made in 48 µs each: window 0 plays from 48 µs on,
        // window 1 is due at 1.000048 s and ready at 96 µs.
        UnprefilledCase{"FastWindowsPass", {48e-6, 48e-6, 48e-6}, {1.0, 1.0, 1.0}, 0, 0.0, 0},
        UnprefilledCase{"FastWindowsPassWithPrefillOne", {48e-6, 48e-6, 48e-6}, {1.0, 1.0, 1.0}, 1, 0.0, 0},
        // Starting at 0.5 s: window 1 is due at 0.75 s and ready at 1.0 s,
        // window 2 due at 1.0 s and ready at 1.5 s.
        UnprefilledCase{"SlowWindowsUnderrunAfterTheFirst", {0.5, 0.5, 0.5}, {0.25, 0.25, 0.25}, 0, -0.5, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QualifyWindowRecords, NoWindowsPass) {
  const WindowQualificationResult result = QualifyWindowRecords({}, {}, 3, 0.5);
  EXPECT_TRUE(result.passed);
  EXPECT_EQ(result.measured_windows, 0u);
  EXPECT_EQ(result.prefill_windows, 3u);
  EXPECT_EQ(result.compute_fraction_limit, 0.5);
  EXPECT_EQ(result.max_window_s, 0.0);
  EXPECT_EQ(result.p99_window_s, 0.0);
  EXPECT_EQ(result.min_buffer_margin_s, 0.0);
  EXPECT_EQ(result.underruns, 0u);
  EXPECT_EQ(result.qualification_elapsed_s, 0.0);
}

TEST(QualifyWindowRecords, AWindowOfUnknownDurationViolatesTheBudget) {
  // Everything prefilled, so no underrun: only the zero duration fails.
  const WindowQualificationResult result = QualifyWindowRecords({0.001, 0.001}, {0.1, 0.0}, 2, 1.0);
  EXPECT_EQ(result.underruns, 0u);
  EXPECT_FALSE(result.passed);
  EXPECT_TRUE(QualifyWindowRecords({0.001, 0.001}, {0.1, 0.1}, 2, 1.0).passed);
}

TEST(QualifyWindowRecords, RefusesABadLimitAndMismatchedRecords) {
  for (double limit : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    ExpectStdError<std::invalid_argument>([&] { QualifyWindowRecords({0.1}, {0.1}, 0, limit); },
                                          "compute_fraction_limit must be finite and positive.");
  }
  ExpectStdError<std::invalid_argument>([] { QualifyWindowRecords({0.1, 0.2}, {0.1}, 0, 1.0); },
                                        "window_durations_s must have one entry per compute time.");
}

struct PercentileCase {
  std::vector<double> values;
  double p99;  // numpy.percentile(values, 99), linear method
};

class P99 : public ::testing::TestWithParam<PercentileCase> {};

TEST_P(P99, InterpolatesBetweenOrderStatistics) {
  const std::vector<double>& c = GetParam().values;
  const WindowQualificationResult result = QualifyWindowRecords(c, std::vector<double>(c.size(), 1.0), 0, 1.0);
  EXPECT_NEAR(result.p99_window_s, GetParam().p99, 1e-12);
}

std::vector<double> ShuffledRamp(int n) {
  std::vector<double> values(static_cast<std::size_t>(n));
  std::iota(values.begin(), values.end(), 0.0);
  std::shuffle(values.begin(), values.end(), std::mt19937(7));
  return values;
}

INSTANTIATE_TEST_SUITE_P(Cases, P99,
                         ::testing::Values(PercentileCase{{0.3}, 0.3},
                                           // position 1.98 between 2 and 3
                                           PercentileCase{{3.0, 1.0, 2.0}, 2.98},
                                           // 0 … 100: position 99 exactly
                                           PercentileCase{ShuffledRamp(101), 99.0},
                                           // 0 … 999: position 989.01
                                           PercentileCase{ShuffledRamp(1000), 989.01}));

// Playback simulated event by event, written without the margin formula:
// production runs back to back, playback starts when the prefilled windows
// are ready, and never before the first window is (plus `delay_s`), and
// plays the windows one after another.
struct Playback {
  std::size_t late_windows = 0;  // not ready when playback reaches them, never waiting
  double stall_s = 0.0;          // total wait of a playback that waits for late windows
};

Playback SimulatePlayback(const std::vector<double>& c, const std::vector<double>& d, std::size_t prefill,
                          double delay_s) {
  std::vector<double> ready(c.size());
  std::partial_sum(c.begin(), c.end(), ready.begin());
  const std::size_t credited = std::min(prefill, c.size());
  const double start = std::max(credited == 0 ? 0.0 : ready[credited - 1], ready[0]) + delay_s;
  Playback playback;
  double nominal = start;  // never waits
  double waiting = start;  // waits for each late window
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (ready[i] > nominal) ++playback.late_windows;
    if (ready[i] > waiting) {
      playback.stall_s += ready[i] - waiting;
      waiting = ready[i];
    }
    nominal += d[i];
    waiting += d[i];
  }
  return playback;
}

TEST(QualifyWindowRecords, AgreesWithASimulatedPlayback) {
  // Times are multiples of 1/64 s so every sum is exact and a window ready
  // exactly at its start is a real case, not rounding.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> sixty_fourths(0, 96);
  std::uniform_int_distribution<int> positive_sixty_fourths(1, 64);
  constexpr double kStep = 1.0 / 64.0;
  int stalled_cases = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    const std::size_t n = 1 + static_cast<std::size_t>(random() % 24);
    const std::size_t prefill = static_cast<std::size_t>(random() % (n + 3));
    std::vector<double> c(n);
    std::vector<double> d(n);
    for (std::size_t i = 0; i < n; ++i) {
      c[i] = sixty_fourths(random) * kStep;
      d[i] = positive_sixty_fourths(random) * kStep;
    }
    const double limit = 1.0 + (random() % 4);
    const WindowQualificationResult result = QualifyWindowRecords(c, d, prefill, limit);
    const Playback playback = SimulatePlayback(c, d, prefill, 0.0);
    ASSERT_EQ(result.underruns, playback.late_windows) << "trial " << trial;
    // The stall of a waiting playback is the start-up delay that avoids it.
    const double delay_s = -std::min(0.0, result.min_buffer_margin_s);
    ASSERT_EQ(delay_s, playback.stall_s) << "trial " << trial;
    ASSERT_EQ(SimulatePlayback(c, d, prefill, delay_s).late_windows, 0u) << "trial " << trial;
    if (delay_s > 0.0) {
      ++stalled_cases;
      ASSERT_GT(SimulatePlayback(c, d, prefill, delay_s - kStep).late_windows, 0u) << "trial " << trial;
    }
    bool within_budget = true;
    for (std::size_t i = 0; i < n; ++i) within_budget = within_budget && c[i] / d[i] <= limit;
    ASSERT_EQ(result.passed, within_budget && playback.late_windows == 0) << "trial " << trial;
    ASSERT_EQ(result.max_window_s, *std::max_element(c.begin(), c.end()));
    ASSERT_EQ(result.qualification_elapsed_s, std::accumulate(c.begin(), c.end(), 0.0));
  }
  // The sweep exercised both outcomes.
  EXPECT_GT(stalled_cases, 100);
  EXPECT_LT(stalled_cases, 1900);
}

TEST(AsyncWindowBufferQualify, RecordsMainlineWindowsWithTheirDurationsAndRefusesABadLimit) {
  // Two prefilled windows of 0.1 s (time stamps) each claiming 0.05 s of
  // compute, and one without any timing: its unknown duration fails the
  // budget, which it would pass were its 4 rows counted as 4 s.
  std::vector<WindowPayload> windows;
  for (std::size_t k = 0; k < 2; ++k) {
    WindowPayload timed = testing::MakePayload(11, 1, 11 * k);
    timed.time_s = Eigen::VectorXd::LinSpaced(11, 0.0, 0.1);
    timed.compute_time_s = 0.05;
    windows.push_back(timed);
  }
  const std::vector<WindowPayload> terminal{testing::MakePayload(2, 1, 26)};
  auto untimed = windows;
  untimed.push_back(testing::MakePayload(4, 1, 22));

  AsyncWindowBuffer timed_only(std::make_unique<FiniteWindowProducer>(windows, terminal), 2, std::nullopt);
  ASSERT_EQ(timed_only.Prefill(5), 2u);
  const WindowQualificationResult passed = timed_only.Qualify(0.6);
  EXPECT_TRUE(passed.passed);
  EXPECT_EQ(passed.measured_windows, 2u);
  // Measured production is far below the claimed 0.05 s, so the claim holds.
  EXPECT_EQ(passed.max_window_s, 0.05);
  EXPECT_FALSE(timed_only.Qualify(0.4).passed);  // 0.05 / 0.1 > 0.4

  AsyncWindowBuffer with_untimed(std::make_unique<FiniteWindowProducer>(untimed, terminal), 3, std::nullopt);
  ASSERT_EQ(with_untimed.Prefill(5), 3u);
  const WindowQualificationResult failed = with_untimed.Qualify(0.6);
  EXPECT_EQ(failed.underruns, 0u);
  EXPECT_FALSE(failed.passed);

  ExpectStdError<std::invalid_argument>([&] { with_untimed.Qualify(0.0); },
                                        "compute_fraction_limit must be finite and positive.");
}

}  // namespace
}  // namespace vantrel::control::window
