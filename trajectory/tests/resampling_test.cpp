/*
 * Tests resampling of a joint trajectory onto a regular time grid, from parsing the option texts
 * to the resampled values. A call first fixes the grid from the start, end, period and mode, then
 * evaluates the positions on it linearly or with a cubic spline. Grids are compared exactly,
 * through the public function with a two-point line as source. Values are compared with numpy and
 * scipy references, with polynomials that the spline reproduces, and with a long recording that a
 * dense solver could not handle. The strict flag decides whether a failed spline throws or falls
 * back to linear.
 */
#include "vantrel/util/timing/resampling.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "test_support.h"

namespace vantrel::util::timing {
namespace {

using testing::ExpectInvalidArgument;
using testing::ExpectNearScaled;
using testing::Rows;
using testing::Vec;
using Matrix = JointTrajectory::Matrix;
using Mode = ResamplingTimeGridMode;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Tests that loop over this array or instantiate from it cover the four modes, so a new mode must
// be added here as well as in ModeText.
constexpr std::array<Mode, 4> kModes = {Mode::EXACT_DT_APPEND_ENDPOINT, Mode::EXACT_DT_TRIM,
                                        Mode::EXACT_DURATION_ADJUST_DT, Mode::EXACT_DT_EXTEND_ENDPOINT};
constexpr std::array<ResamplingMethod, 2> kMethods = {ResamplingMethod::LINEAR, ResamplingMethod::CUBIC};

// Serves three purposes: the text given to the parser, the key into the reference data and the
// test-name suffix. A changed spelling therefore also has to match the reference file.
const char* ModeText(Mode mode) {
  switch (mode) {
    case Mode::EXACT_DT_APPEND_ENDPOINT: return "exact_dt_append_endpoint";
    case Mode::EXACT_DT_TRIM: return "exact_dt_trim";
    case Mode::EXACT_DURATION_ADJUST_DT: return "exact_duration_adjust_dt";
    case Mode::EXACT_DT_EXTEND_ENDPOINT: return "exact_dt_extend_endpoint";
  }
  // Reached only by a value outside the four enumerators.
  return "?";
}

// The smallest source with a duration. Grid tests need just its two times, and the positions 0 and
// 1 are arbitrary.
JointTrajectory Line(double t_start, double t_end) {
  return JointTrajectory(Rows({{0.0}, {1.0}}), {}, {}, Vec({t_start, t_end}));
}

// ---------------------------------------------------------------- parsing

TEST(ParseResampling, AcceptsExactlyTheTexts) {
  EXPECT_EQ(ParseResamplingMethod("linear"), ResamplingMethod::LINEAR);
  EXPECT_EQ(ParseResamplingMethod("cubic"), ResamplingMethod::CUBIC);
  for (Mode mode : kModes) EXPECT_EQ(ParseResamplingTimeGridMode(ModeText(mode)), mode);
}

class RejectedMethodText : public ::testing::TestWithParam<const char*> {};

// Both parsers must refuse each text, so a text that is valid for either one cannot join the list.
// The message quotes the input as it came, with its spaces or newline.
TEST_P(RejectedMethodText, IsQuotedInTheMessage) {
  const std::string text = GetParam();
  ExpectInvalidArgument([&] { ParseResamplingMethod(text); }, "Unsupported resampling method: '" + text + "'.");
  ExpectInvalidArgument([&] { ParseResamplingTimeGridMode(text); },
                        "Unsupported resampling time-grid mode: '" + text + "'.");
}

// Near misses in case, surrounding blanks and a trailing newline show that the input is neither
// trimmed nor case-folded.
INSTANTIATE_TEST_SUITE_P(Texts, RejectedMethodText,
                         ::testing::Values("Linear", " linear", "cubic ", "spline", "", "EXACT_DT_TRIM",
                                           "exact_dt_trim\n"));

// ---------------------------------------------------------------- time grids

struct GridCase {
  std::string name;
  double t_start;
  double t_end;
  double period_s;
  Mode mode;
  Eigen::VectorXd expected;
};

// t_start + i·dt for i = 0 .. last, then optionally the end time.
Eigen::VectorXd PeriodPoints(double t_start, double dt, int last, std::optional<double> end = std::nullopt) {
  // Indices 0 to last make last + 1 points, plus one more for the optional end time.
  Eigen::VectorXd grid(last + 1 + (end ? 1 : 0));
  // Multiplying by the index, not adding dt repeatedly, keeps rounding from building up. The exact
  // comparison in FollowTheirMode depends on the same arithmetic.
  for (int i = 0; i <= last; ++i) grid[i] = t_start + static_cast<double>(i) * dt;
  if (end) grid[last + 1] = *end;
  return grid;
}

class TimeGrids : public ::testing::TestWithParam<GridCase> {};

TEST_P(TimeGrids, FollowTheirMode) {
  const GridCase& c = GetParam();
  // The grid must not depend on the method, so both are held to the same expected times.
  for (ResamplingMethod method : kMethods) {
    const JointTrajectory resampled = ResampleTrajectory(Line(c.t_start, c.t_end), c.period_s, method, c.mode, true);
    EXPECT_EQ(resampled.time, c.expected) << "got " << resampled.time.transpose();
  }
}

// For a duration of 1 and a period of 0.3, whole periods reach 0.9. Append adds the end 1.0, trim
// stops at 0.9, extend goes on to 1.2, and adjust rounds 3.33 to 3 steps of 1/3. Ties in adjust go
// to the even count: 5 / 2 = 2.5 gives 2 steps of 2.5, and 7 / 2 = 3.5 gives 4 steps of 1.75. A
// move of 0.3 with period 1 rounds to zero steps, yet one step is kept so that start and end both
// remain.
INSTANTIATE_TEST_SUITE_P(
    Modes, TimeGrids,
    ::testing::Values(
        GridCase{"AppendEndpoint", 0, 1, 0.3, Mode::EXACT_DT_APPEND_ENDPOINT, PeriodPoints(0, 0.3, 3, 1.0)},
        GridCase{"Trim", 0, 1, 0.3, Mode::EXACT_DT_TRIM, PeriodPoints(0, 0.3, 3)},
        GridCase{"AdjustDt", 0, 1, 0.3, Mode::EXACT_DURATION_ADJUST_DT, Vec({0, 1.0 / 3.0, 2.0 / 3.0, 1})},
        GridCase{"ExtendEndpoint", 0, 1, 0.3, Mode::EXACT_DT_EXTEND_ENDPOINT, PeriodPoints(0, 0.3, 4)},
        GridCase{"AppendReplacesALastPointOnTheEnd", 0, 1, 0.25, Mode::EXACT_DT_APPEND_ENDPOINT,
                 Vec({0, 0.25, 0.5, 0.75, 1.0})},
        GridCase{"AdjustDtRoundsHalfDown", 0, 5, 2, Mode::EXACT_DURATION_ADJUST_DT, Vec({0, 2.5, 5})},
        GridCase{"AdjustDtRoundsHalfUp", 0, 7, 2, Mode::EXACT_DURATION_ADJUST_DT, Vec({0, 1.75, 3.5, 5.25, 7})},
        GridCase{"AdjustDtKeepsOneStep", 0, 0.3, 1, Mode::EXACT_DURATION_ADJUST_DT, Vec({0, 0.3})},
        GridCase{"ExtendKeepsOneStep", 0, 0.3, 1, Mode::EXACT_DT_EXTEND_ENDPOINT, Vec({0, 1})},
        // The end-point tolerance is a fraction of the period. Hours into a
        // session a tolerance growing with |t| would swallow the last period
        // point here (half a period before the end) ...
        GridCase{"LateStartKeepsTheLastPeriodPoint", 1e4, 1e4 + 0.0105, 0.001, Mode::EXACT_DT_APPEND_ENDPOINT,
                 PeriodPoints(1e4, 0.001, 10, 1e4 + 0.0105)},
        // ... and replace the start of a move shorter than a period.
        GridCase{"LateShortMoveKeepsItsStart", 1e4, 1e4 + 0.0005, 0.001, Mode::EXACT_DT_APPEND_ENDPOINT,
                 Vec({1e4, 1e4 + 0.0005})},
        GridCase{"TinyMoveKeepsItsStart", 0, 5e-9, 0.001, Mode::EXACT_DT_APPEND_ENDPOINT, Vec({0, 5e-9})},
        GridCase{"LateEndOnAPeriodPointIsNotDoubled", 1e4, 1e4 + 0.01, 0.001, Mode::EXACT_DT_APPEND_ENDPOINT,
                 PeriodPoints(1e4, 0.001, 9, 1e4 + 0.01)}),
    [](const auto& info) { return info.param.name; });

TEST(ResampleTrajectory, OneSampleStaysOneSampleInEveryMode) {
  const JointTrajectory single(Rows({{1.5, -0.5}}), {}, {}, Vec({3.0}));
  for (Mode mode : kModes) {
    // The second call asks for a cubic without strictness. One sample cannot carry a spline, so it
    // ends up with the linear result, which is the sample itself.
    for (const JointTrajectory& r : {ResampleTrajectory(single, 0.01, ResamplingMethod::LINEAR, mode, true),
                                     ResampleTrajectory(single, 0.01, ResamplingMethod::CUBIC, mode, false)}) {
      EXPECT_EQ(r.time, Vec({3.0}));
      EXPECT_EQ(r.positions, single.positions);
    }
    // With strictness the same request is refused, and the message comes from the spline's own
    // check.
    ExpectInvalidArgument([&] { ResampleTrajectory(single, 0.01, ResamplingMethod::CUBIC, mode, true); },
                          "`x` must contain at least 2 elements.");
  }
  // Without a duration the mode is not looked at.
  EXPECT_EQ(ResampleTrajectory(single, 0.01, ResamplingMethod::LINEAR, static_cast<Mode>(7), true).time, Vec({3.0}));
}

// ---------------------------------------------------------------- refusals

TEST(ResampleTrajectory, RefusesABadPeriodWhateverTheMethodAndStrictness) {
  for (double period : {0.0, -0.01, kNaN, kInf}) {
    for (ResamplingMethod method : kMethods) {
      // Not being strict forgives a failed spline, not a bad argument, so the period is refused
      // either way.
      for (bool strict : {true, false}) {
        ExpectInvalidArgument([&] { ResampleTrajectory(Line(0, 1), period, method, Mode::EXACT_DT_TRIM, strict); },
                              "sample_time_s must be positive.");
      }
    }
  }
}

TEST(ResampleTrajectory, RefusesValuesOutsideTheEnumerations) {
  // The value 7 names no mode. The source has a duration here, so the mode is needed to build the
  // grid and gets checked.
  ExpectInvalidArgument(
      [] { ResampleTrajectory(Line(0, 1), 0.1, ResamplingMethod::LINEAR, static_cast<Mode>(7), true); },
      "Unsupported resampling time-grid mode.");
  // The enumeration has two methods, so the cast value 2 is outside it.
  ExpectInvalidArgument(
      [] { ResampleTrajectory(Line(0, 1), 0.1, static_cast<ResamplingMethod>(2), Mode::EXACT_DT_TRIM, true); },
      "Unsupported resampling method.");
}

struct UnrepresentableGrid {
  std::string name;
  double t_start;
  double t_end;
  double period_s;
  // The modes whose grid breaks the limit. Others may handle the same times without trouble.
  std::vector<Mode> modes;
  std::string message;
};

class UnrepresentableGrids : public ::testing::TestWithParam<UnrepresentableGrid> {};

// Point counts and grid times that do not fit a double or an index are
// refused as arguments before anything is converted or allocated.
TEST_P(UnrepresentableGrids, AreRefusedAsArguments) {
  const UnrepresentableGrid& c = GetParam();
  for (Mode mode : c.modes) {
    for (ResamplingMethod method : kMethods) {
      for (bool strict : {true, false}) {
        // The refusal must hold without strictness too, since falling back to linear would need
        // the same grid.
        ExpectInvalidArgument(
            [&] { ResampleTrajectory(Line(c.t_start, c.t_end), c.period_s, method, mode, strict); }, c.message);
      }
    }
  }
}

const std::string kTooSmall =
    "sample_time_s is too small for the trajectory duration: the time grid would need 2^53 points or more.";
const std::string kTooLarge =
    "sample_time_s is too large for the trajectory times: the time grid would leave the finite range.";

// The first quotient, 1e300 / 1e-300, is infinite as a double. The second is exactly 2^53 =
// 9007199254740992, which is already refused. In the third the duration itself, 2e308, overflows
// although both times are finite. In the last, 1.5 periods fit, so extending needs a point at 2 *
// 1e308, above the largest double of about 1.8e308. Append and trim stay at or below the end time,
// so they are not listed for it.
INSTANTIATE_TEST_SUITE_P(
    Counts, UnrepresentableGrids,
    ::testing::Values(
        UnrepresentableGrid{"InfiniteStepCount", 0, 1e300, 1e-300, {kModes.begin(), kModes.end()}, kTooSmall},
        UnrepresentableGrid{"StepCountAtTwoToThe53", 0, 9007199254740992.0, 1.0, {kModes.begin(), kModes.end()},
                            kTooSmall},
        UnrepresentableGrid{"DurationOverflows", -1e308, 1e308, 1.0, {kModes.begin(), kModes.end()}, kTooSmall},
        UnrepresentableGrid{"LastPointOverflows",
                            0,
                            1.5e308,
                            1e308,
                            {Mode::EXACT_DURATION_ADJUST_DT, Mode::EXACT_DT_EXTEND_ENDPOINT},
                            kTooLarge}),
    [](const auto& info) { return info.param.name; });

TEST(ResampleTrajectory, CubicFailureFallsBackToLinearOnlyWhenNotStrict) {
  // Slopes of ±2e308 overflow the spline's system.
  const JointTrajectory extreme(Rows({{1e308}, {-1e308}, {1e308}, {-1e308}}), {}, {}, Vec({0, 1, 2, 3}));
  // The inputs are finite and the times increasing, so the failure shows up only in the computed
  // coefficients. Strict mode must report it.
  ExpectInvalidArgument(
      [&] { ResampleTrajectory(extreme, 0.5, ResamplingMethod::CUBIC, Mode::EXACT_DT_TRIM, true); },
      "Cubic-spline construction produced non-finite coefficients.");
  // The same call without strictness returns a result and gives no sign that linear was used.
  const JointTrajectory fallback = ResampleTrajectory(extreme, 0.5, ResamplingMethod::CUBIC, Mode::EXACT_DT_TRIM, false);
  const JointTrajectory linear = ResampleTrajectory(extreme, 0.5, ResamplingMethod::LINEAR, Mode::EXACT_DT_TRIM, true);
  // Exact equality shows that the fallback takes the ordinary linear path on the same grid.
  EXPECT_EQ(fallback.positions, linear.positions);
  EXPECT_EQ(fallback.time, linear.time);
}

// ---------------------------------------------------------------- values

class AgainstNumpyAndScipy : public ::testing::TestWithParam<Mode> {};

// numpy.interp for the linear path; scipy's CubicSpline(bc_type="not-a-knot")
// and its first two derivatives for the cubic path, both at the grid with
// points past the end held at the end.
TEST_P(AgainstNumpyAndScipy, OnEveryReferenceTrajectory) {
  const Mode mode = GetParam();
  for (const auto& c : testing::TrajectoryReference().at("resampling_cases")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    // Derivatives are left out, so the spline has to be built from positions and times alone.
    const JointTrajectory source(testing::MatrixFromJson(c.at("positions")), {}, {},
                                 testing::VectorFromJson(c.at("time")));
    const double period_s = c.at("sample_time_s").get<double>();
    // The reference stores one grid and its values per mode, under the mode's text.
    const auto& expected = c.at("modes").at(ModeText(mode));
    const Eigen::VectorXd grid = testing::VectorFromJson(expected.at("grid"));

    const JointTrajectory linear = ResampleTrajectory(source, period_s, ResamplingMethod::LINEAR, mode, true);
    // Exact, because values taken at slightly different times could not be held to the tight
    // tolerances below.
    EXPECT_EQ(linear.time, grid);
    ExpectNearScaled(linear.positions, testing::MatrixFromJson(expected.at("linear_positions")), 1e-14, "linear");

    const JointTrajectory cubic = ResampleTrajectory(source, period_s, ResamplingMethod::CUBIC, mode, true);
    EXPECT_EQ(cubic.time, grid);
    // Two solvers of the same well-conditioned system agree to rounding.
    ExpectNearScaled(cubic.positions, testing::MatrixFromJson(expected.at("cubic_positions")), 1e-12, "positions");
    // Three-point differences over the resampled positions would not in general agree with scipy
    // this closely, so the result has to carry the spline's own derivatives. The tolerance loosens
    // tenfold per derivative, as differentiating amplifies rounding.
    ExpectNearScaled(cubic.velocities(), testing::MatrixFromJson(expected.at("cubic_velocities")), 1e-11,
                     "velocities");
    ExpectNearScaled(cubic.accelerations(), testing::MatrixFromJson(expected.at("cubic_accelerations")), 1e-10,
                     "accelerations");
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, AgainstNumpyAndScipy, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(ModeText(info.param)); });

// A polynomial of the spline's own degree or lower is reproduced exactly: the
// line through two samples, the parabola through three, any cubic from four.
struct PolynomialCase {
  std::string name;
  Eigen::VectorXd time;
  Eigen::Vector4d coefficients;  // p(t) = c0 + c1·t + c2·t² + c3·t³
};

class PolynomialProfiles : public ::testing::TestWithParam<PolynomialCase> {};

// The period 0.07 puts most grid points between the knots, where a wrong end condition or
// coefficient shows. Reproducing the derivatives as well rules out a curve that merely passes
// close by.
TEST_P(PolynomialProfiles, AreReproducedWithTheirDerivatives) {
  const PolynomialCase& c = GetParam();
  const Eigen::Vector4d& k = c.coefficients;
  // Nested form of the polynomial, with the coefficients in ascending order.
  auto p = [&k](double t) { return k[0] + t * (k[1] + t * (k[2] + t * k[3])); };
  // c1 + 2·c2·t + 3·c3·t², with one factor t taken out.
  auto dp = [&k](double t) { return k[1] + t * (2.0 * k[2] + 3.0 * t * k[3]); };
  auto ddp = [&k](double t) { return 2.0 * k[2] + 6.0 * t * k[3]; };
  Matrix positions(c.time.size(), 1);
  for (Eigen::Index i = 0; i < c.time.size(); ++i) positions(i, 0) = p(c.time[i]);
  const JointTrajectory source(positions, {}, {}, c.time);
  const double t_end = c.time[c.time.size() - 1];
  for (Mode mode : kModes) {
    SCOPED_TRACE(ModeText(mode));
    const JointTrajectory r = ResampleTrajectory(source, 0.07, ResamplingMethod::CUBIC, mode, true);
    Matrix expected(r.time.size(), 3);
    for (Eigen::Index i = 0; i < r.time.size(); ++i) {
      const double t = std::min(r.time[i], t_end);  // past the end the motion holds its end state
      // The held end state includes the derivatives: past the end the expected velocity is
      // dp(t_end), not zero. The parabola reaches this in extend mode, where 0.9 / 0.07 = 12.86
      // needs 13 steps and the last point falls at 0.91.
      expected.row(i) << p(t), dp(t), ddp(t);
    }
    ExpectNearScaled(r.positions, expected.col(0), 1e-13, "positions");
    ExpectNearScaled(r.velocities(), expected.col(1), 1e-12, "velocities");
    ExpectNearScaled(r.accelerations(), expected.col(2), 1e-11, "accelerations");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Degrees, PolynomialProfiles,
    ::testing::Values(PolynomialCase{"LineThroughTwo", Vec({0.1, 0.8}), Eigen::Vector4d(0.5, -2.0, 0.0, 0.0)},
                      PolynomialCase{"ParabolaThroughThree", Vec({0.0, 0.13, 0.9}),
                                     Eigen::Vector4d(1.0, 0.5, -3.0, 0.0)},
                      PolynomialCase{"CubicThroughFour", Vec({0.0, 0.31, 0.4, 1.0}),
                                     Eigen::Vector4d(-0.2, 1.0, 2.0, -4.0)},
                      PolynomialCase{"CubicThroughMany", Vec({0.0, 0.05, 0.3, 0.31, 0.62, 0.8, 1.2, 1.25}),
                                     Eigen::Vector4d(1.0, -2.0, 3.0, -4.0)}),
    [](const auto& info) { return info.param.name; });

// A minute at 1 kHz: a dense decomposition of the spline system would need
// 60001² doubles (about 29 GB) and, not strict, fall back to straight lines
// without a word. Upsampled to 2 kHz, straight lines would show zero
// acceleration between the knots; the spline shows the profile's own.
TEST(ResampleTrajectory, CubicHandlesAMinuteAtOneKilohertzWithoutFallingBack) {
  // 60 s in steps of 1 ms make 60000 intervals and one more sample.
  constexpr Eigen::Index kSamples = 60001;
  constexpr int kJoints = 6;
  const double duration_s = 60.0;
  Eigen::VectorXd time(kSamples);
  Matrix positions(kSamples, kJoints);
  // p_j(t) = a_j·u + b_j·u² + c_j·u³ with u = t / 60 s.
  auto coefficient = [](int j, int power) { return std::sin(1.0 + j + 0.7 * power); };
  auto p = [&](int j, double t) {
    // Scaling time to 0..1 keeps the three terms of similar size over the whole minute.
    const double u = t / duration_s;
    return u * (coefficient(j, 1) + u * (coefficient(j, 2) + u * coefficient(j, 3)));
  };
  auto ddp = [&](int j, double t) {
    const double u = t / duration_s;
    // Differentiating twice with respect to t brings in the factor 1 / 60² from u = t / 60.
    return (2.0 * coefficient(j, 2) + 6.0 * u * coefficient(j, 3)) / (duration_s * duration_s);
  };
  for (Eigen::Index i = 0; i < kSamples; ++i) {
    time[i] = 1e-3 * static_cast<double>(i);
    for (int j = 0; j < kJoints; ++j) positions(i, j) = p(j, time[i]);
  }
  const JointTrajectory source(positions, {}, {}, time);
  // Strictness is off on purpose: a solver that gave up would then return straight lines and no
  // error, which the comparisons below have to expose.
  const JointTrajectory r =
      ResampleTrajectory(source, 5e-4, ResamplingMethod::CUBIC, Mode::EXACT_DT_APPEND_ENDPOINT, false);
  // 60 / 5e-4 = 120000 steps make 120001 points, which is 2 * 60001 - 1. The end time must replace
  // the last period point, since appending it next to that point would give one more.
  ASSERT_EQ(r.time.size(), 2 * kSamples - 1);
  Matrix expected_positions(r.time.size(), kJoints), expected_accelerations(r.time.size(), kJoints);
  for (Eigen::Index i = 0; i < r.time.size(); ++i) {
    for (int j = 0; j < kJoints; ++j) {
      expected_positions(i, j) = p(j, r.time[i]);
      expected_accelerations(i, j) = ddp(j, r.time[i]);
    }
  }
  ExpectNearScaled(r.positions, expected_positions, 1e-12, "positions");
  // Second derivatives from knots 1 ms apart carry rounding of order
  // eps·|p| / h² ≈ 2e-10 per knot, a few 1e-9 after the solve; the profile's
  // accelerations reach 2e-3, and straight lines would show none.
  const double scale = expected_accelerations.cwiseAbs().maxCoeff();
  // The limit is about 1e-4 * 2e-3 = 2e-7, well above the rounding of a few 1e-9 and far below the
  // error of about 2e-3 that straight lines would leave.
  EXPECT_LE((r.accelerations() - expected_accelerations).cwiseAbs().maxCoeff(), 1e-4 * scale);
}

}  // namespace
}  // namespace vantrel::util::timing
