// How long a window plays, how the sample period is written into metadata,
// and how a time-out in seconds becomes nanoseconds.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "metadata_numbers.h"
#include "vantrel/control/window/window_metadata.h"
#include "vantrel/control/window/window_timeout.h"
#include "vantrel/testing/expect_error.h"
#include "window_duration.h"
#include "window_test_support.h"

namespace vantrel::control::window {
namespace {

using vantrel::testing::ExpectStdError;

// The row count is set apart from the stamps, so a case can show which of the two decides the
// length. An empty optional means the payload carries no stamps, or that the test writes no sample
// period into the metadata.
struct DurationCase {
  std::string name;
  Eigen::Index rows;
  std::optional<Eigen::VectorXd> time_s;
  std::optional<std::string> sample_time;
  double duration_s;
};

class WindowDuration : public ::testing::TestWithParam<DurationCase> {};

// The comparison is exact, with no tolerance, so the expected values are written as products such
// as 50 * 0.004 and must round the same way as the function's own arithmetic.
TEST_P(WindowDuration, FollowsTimeStampsThenSamplePeriodElseIsUnknown) {
  WindowPayload payload = testing::MakePayload(GetParam().rows, 2, 0);
  payload.time_s = GetParam().time_s;
  if (GetParam().sample_time) payload.metadata[kSampleTimeKey] = *GetParam().sample_time;
  EXPECT_EQ(detail::WindowDurationS(payload), GetParam().duration_s);
}

// The first case gives 0.02 - 0.0 = 0.02, where three rows of 0.01 would give 0.03. Stamps that
// are single, flat or falling have no positive span, so the period takes over, as in 3 * 0.5 =
// 1.5.
INSTANTIATE_TEST_SUITE_P(
    Rules, WindowDuration,
    ::testing::Values(
        // The span of the stamps, not rows × period.
        DurationCase{"SpanOfStamps", 3, Eigen::Vector3d(0.0, 0.01, 0.02), "0.010000", 0.02},
        DurationCase{"SamplePeriod", 50, std::nullopt, "0.004000", 50 * 0.004},
        DurationCase{"OneStampFallsBackToPeriod", 1, Eigen::VectorXd::Constant(1, 3.0), "0.004000", 0.004},
        DurationCase{"FlatStampsFallBackToPeriod", 3, Eigen::Vector3d(1.0, 1.0, 1.0), "0.5", 1.5},
        DurationCase{"DecreasingStampsFallBackToPeriod", 3, Eigen::Vector3d(0.3, 0.2, 0.1), "0.01", 3 * 0.01},
        DurationCase{"LeadingNumberOfText", 50, std::nullopt, " 0.004 s", 50 * 0.004},
        // Unknown durations are 0 (never rows counted as seconds).
        DurationCase{"PeriodNotANumber", 50, std::nullopt, "four ms", 0.0},
        DurationCase{"NoPeriod", 50, std::nullopt, std::nullopt, 0.0},
        DurationCase{"ZeroPeriod", 50, std::nullopt, "0.000000", 0.0},
        DurationCase{"NegativePeriod", 50, std::nullopt, "-0.004000", 0.0},
        DurationCase{"PeriodOutOfRange", 50, std::nullopt, "1e999", 0.0},
        DurationCase{"PeriodInfinite", 50, std::nullopt, "inf", 0.0},
        DurationCase{"PeriodNaN", 50, std::nullopt, "nan", 0.0}),
    [](const auto& info) { return info.param.name; });

TEST(SampleTimeText, MatchesPrintfFixedForm) {
  // printf in the C locale is the reference for "%f".
  std::mt19937 random(5);
  std::uniform_real_distribution<double> mantissa(0.0, 10.0);
  // Values run from ones that print as 0.000000 up to just under 1e7, so both rounding to zero and
  // long whole parts are covered.
  std::uniform_int_distribution<int> exponent(-9, 6);
  for (int i = 0; i < 2000; ++i) {
    const double value = mantissa(random) * std::pow(10.0, exponent(random));
    // The longest text has eight digits, a point and six decimals, which fits with its terminator.
    char expected[64];
    std::snprintf(expected, sizeof expected, "%f", value);
    ASSERT_EQ(detail::FormatFixedSixDecimals(value), expected) << value;
  }
  EXPECT_EQ(detail::FormatFixedSixDecimals(0.004), "0.004000");
  // A period with at most six decimals survives the trip through text as exactly the same double.
  EXPECT_EQ(detail::ParseLeadingNumber("0.004000"), 0.004);
}

struct TimeoutCase {
  double seconds;
  std::chrono::nanoseconds expected;
};

class TimeoutSeconds : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(TimeoutSeconds, SaturateAtTheLongestDuration) {
  EXPECT_EQ(TimeoutFromSeconds(GetParam().seconds), GetParam().expected);
}

// 1e-10 s is a tenth of a nanosecond and becomes 0. 9.2e9 s is 9.2e18 ns, which still fits a
// signed 64-bit count, while 9.3e9 s does not and is held at the maximum.
INSTANTIATE_TEST_SUITE_P(
    Values, TimeoutSeconds,
    ::testing::Values(TimeoutCase{0.0, std::chrono::nanoseconds(0)},
                      TimeoutCase{1.5, std::chrono::nanoseconds(1'500'000'000)},
                      TimeoutCase{1e-10, std::chrono::nanoseconds(0)},
                      TimeoutCase{9.2e9, std::chrono::nanoseconds(9'200'000'000'000'000'000)},
                      TimeoutCase{9.3e9, std::chrono::nanoseconds::max()},
                      TimeoutCase{1e300, std::chrono::nanoseconds::max()},
                      TimeoutCase{std::numeric_limits<double>::infinity(), std::chrono::nanoseconds::max()}));

TEST(TimeoutSeconds, RefusesNegativeAndNaN) {
  // NaN compares false with every number, so a plain test for less than zero would let it through.
  for (double bad : {-1e-9, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    ExpectStdError<std::invalid_argument>([&] { TimeoutFromSeconds(bad); },
                                          "timeout_s must be a non-negative number of seconds.");
  }
}

}  // namespace
}  // namespace vantrel::control::window
