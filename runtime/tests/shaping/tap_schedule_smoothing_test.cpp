/*
 * Checks how ImpulseShaper blends from one impulse to another when the modes change between
 * samples. Quintic makes a smooth move, ShapeFlushed feeds it through a shaper with modes chosen
 * by sample index, and Derivative, Peak and Range measure how rough the result is. Most tests run
 * a smoothed shaper beside a plain one, or beside one with other settings, and also read the
 * diagnostics to confirm that blending or holding took place. Shapers keep history and blend
 * state, so each comparison uses its own instance, and the reset test covers reuse.
 */
#include "vantrel/control/runtime/tap_schedule_smoothing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "shaping_test_support.h"
#include "vantrel/control/runtime/impulse_shaper.h"

namespace vantrel::control::runtime::testing {
namespace {

using vantrel::testing::ExpectedNativeError;
using vantrel::testing::ExpectNativeError;

constexpr double kT = 0.001;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Tests that must hold for both timings take them from this list.
constexpr ImpulseTiming kTimings[] = {ImpulseTiming::INSTANTANEOUS, ImpulseTiming::ACCRUED_PHASE};

// A quintic rest-to-rest move of `distance` over `duration_s`, at rest for
// `rest_s` before and after.
Eigen::VectorXd Quintic(double distance, double duration_s, double rest_s) {
  const auto moving = static_cast<Eigen::Index>(std::lround(duration_s / kT));
  const auto resting = static_cast<Eigen::Index>(std::lround(rest_s / kT));
  Eigen::VectorXd x = Eigen::VectorXd::Zero(moving + 2 * resting);
  for (Eigen::Index i = 0; i < x.size(); ++i) {
    // Clamping gives both rests from one formula: u stays 0 before the move and 1 after it, where
    // the polynomial is 10 − 15 + 6 = 1 and x equals the distance. At u = 0.5 it gives 0.125 · (10
    // − 7.5 + 1.5) = 0.5, half the distance.
    const double u = std::clamp(static_cast<double>(i - resting) / static_cast<double>(moving), 0.0, 1.0);
    x[i] = distance * u * u * u * (10.0 - 15.0 * u + 6.0 * u * u);
  }
  return x;
}

// The n-th backward difference of `p` over T^n, the samples before the
// first taken equal to it.
Eigen::VectorXd Derivative(const Eigen::VectorXd& p, int order) {
  Eigen::VectorXd d = p;
  for (int k = 0; k < order; ++k) {
    Eigen::VectorXd next(d.size());
    // Written to a second vector because each entry needs the old value of its predecessor. The
    // first entry is 0 in every pass. With T = 0.001, the samples 0, 1, 3 give 0, 1000, 2000, and
    // a second pass gives 0, 1e6, 1e6.
    for (Eigen::Index i = 0; i < d.size(); ++i) next[i] = (d[i] - d[std::max<Eigen::Index>(i - 1, 0)]) / kT;
    d = next;
  }
  return d;
}

TapScheduleSmoothing Smoothing(double tau_s, std::optional<double> max_fade_rate,
                               std::optional<double> max_delay_rate) {
  // All three fields are set explicitly, so nullopt also replaces a default limit. A test that
  // passes it runs without that limit.
  TapScheduleSmoothing smoothing;
  smoothing.blend_time_constant_s = tau_s;
  smoothing.max_fade_rate = max_fade_rate;
  smoothing.max_delay_rate = max_delay_rate;
  return smoothing;
}

// Peak ignores the sign while Range spans both signs: values from −3 to 5 have peak 5 and range 8.
// Both need at least one element.
double Peak(const Eigen::VectorXd& v) { return v.cwiseAbs().maxCoeff(); }
double Range(const Eigen::VectorXd& v) { return v.maxCoeff() - v.minCoeff(); }

// `x` shaped sample by sample with `modes_at(i)`, then flushed.
Eigen::VectorXd ShapeFlushed(ImpulseShaper& shaper, const Eigen::VectorXd& x,
                             const std::function<ModalParameterMatrix(Eigen::Index)>& modes_at) {
  // The result is longer than the input by the tail of the shaper, so outputs of different shapers
  // may differ in length. The shaper is left with the history of this run.
  std::vector<double> out;
  for (Eigen::Index i = 0; i < x.size(); ++i) out.push_back(shaper.ShapeSample(x[i], modes_at(i)).position);
  for (const ShapedSample& s : shaper.Finalize()) out.push_back(s.position);
  // The map only views the storage of `out`; converting it to the return type copies the samples
  // before that storage is released.
  return Eigen::Map<Eigen::VectorXd>(out.data(), static_cast<Eigen::Index>(out.size()));
}

// Schedules of modes that change abruptly halfway through a move: what a
// set of modes re-chosen by pose, or two ranks crossing, hands a shaper.
struct ScheduleCase {
  const char* label;
  ModalParameterMatrix before;
  ModalParameterMatrix after;
};

// Combines each pair of mode sets with each timing.
class AbruptSchedule : public ::testing::TestWithParam<std::tuple<ScheduleCase, ImpulseTiming>> {};

// Unsmoothed, the switch steps the command by the difference of two shaped
// commands; the blend keeps every derivative within the bound the header
// states, computed here from the input's own derivatives.
TEST_P(AbruptSchedule, StaysWithinTheStatedBound) {
  const auto& [c, timing] = GetParam();
  const Eigen::VectorXd x = Quintic(1.0, 1.0, 0.6);
  // The input has 2200 samples with 600 at rest on each side, so sample 1100 is at u = 0.5. The
  // switch falls where the move is fastest and two differently delayed commands lie far apart.
  const Eigen::Index half = x.size() / 2;
  const auto modes_at = [&](Eigen::Index i) { return i < half ? c.before : c.after; };
  // Without the two rate limits the time constant alone shapes the blend, which is the case the
  // bound below describes.
  const TapScheduleSmoothing smoothing = Smoothing(0.1, std::nullopt, std::nullopt);
  ImpulseShaper plain(kT, std::nullopt, timing);
  ImpulseShaper smooth(kT, std::nullopt, timing, smoothing);
  const Eigen::VectorXd y_plain = ShapeFlushed(plain, x, modes_at);
  const Eigen::VectorXd y = ShapeFlushed(smooth, x, modes_at);

  const double tau = smoothing.blend_time_constant_s;
  // The ranges limit how far two shaped versions of the input, or of its derivatives, can lie
  // apart, since unit-sum non-negative taps only average it. For this move r0 = 1, r1 is about
  // 1.875 and r2 about 11.5. With tau = 0.1 the acceleration bound is about 5.8 + 37.5 + 200 =
  // 243, and the r0 term dominates.
  const double r0 = Range(x), r1 = Range(Derivative(x, 1)), r2 = Range(Derivative(x, 2));
  const double acceleration_bound = Peak(Derivative(x, 2)) + 2.0 * r1 / tau + 2.0 * r0 / (tau * tau);
  const double jerk_bound =
      Peak(Derivative(x, 3)) + 3.0 * r2 / tau + 6.0 * r1 / (tau * tau) + 4.0 * r0 / (tau * tau * tau);
  EXPECT_LE(Peak(Derivative(y, 2)), acceleration_bound);
  EXPECT_LE(Peak(Derivative(y, 3)), jerk_bound);
  // The fault the blend mends: the plain switch is far rougher than the input.
  EXPECT_GT(Peak(Derivative(y_plain, 2)), 10.0 * Peak(Derivative(x, 2)));
  // Far tighter than the bound: about 11.5 against 243. The bound covers the worst input, while
  // this line records how well the blend does on a smooth one.
  EXPECT_LT(Peak(Derivative(y, 2)), 2.0 * Peak(Derivative(x, 2)));
  EXPECT_NEAR(y[y.size() - 1], x[x.size() - 1], 1e-12);
  // Guards against passing for the wrong reason, as a shaper that never blended would prove
  // nothing here.
  EXPECT_GT(smooth.tap_schedule_diagnostics().blended_samples, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, AbruptSchedule,
    ::testing::Combine(::testing::Values(ScheduleCase{"mode_enters", Modes({{20.0, 0.05}}),
                                                      Modes({{20.0, 0.05}, {45.0, 0.03}})},
                                         ScheduleCase{"damping_jumps_at_a_crossing", Modes({{30.0, 0.04}}),
                                                      Modes({{30.0, 0.09}})},
                                         ScheduleCase{"frequency_jumps", Modes({{20.0, 0.05}}),
                                                      Modes({{28.0, 0.05}})}),
                       ::testing::ValuesIn(kTimings)),
    [](const auto& info) {
      // The label alone repeats for each timing, so the timing is added to keep the names
      // distinct.
      return std::string(std::get<0>(info.param).label) + "_" +
             std::string(ToString(std::get<1>(info.param)));
    });

// A mode entering moves the impulse's mean delay by a good part of its
// period; with the fade rate the taps' mean delay moves no faster than it.
TEST(TapScheduleSmoothing, FadeRateBoundsHowFastTheMeanDelayMoves) {
  const Eigen::VectorXd x = Quintic(1.0, 1.0, 1.0);
  const auto entering = [&](Eigen::Index i) {
    // The input has 3000 samples, so the second mode enters at sample 1000, just as the move
    // begins, and the blend runs while the input is changing.
    return i < x.size() / 3 ? Modes({{20.0, 0.05}}) : Modes({{20.0, 0.05}, {12.0, 0.03}});
  };
  // The two shapers differ only in the fade limit, so the gap between their delay rates comes from
  // it.
  ImpulseShaper slow(kT, std::nullopt, ImpulseTiming::ACCRUED_PHASE, Smoothing(0.05, 0.05, std::nullopt));
  ImpulseShaper quick(kT, std::nullopt, ImpulseTiming::ACCRUED_PHASE, Smoothing(0.05, std::nullopt, std::nullopt));
  const Eigen::VectorXd y_slow = ShapeFlushed(slow, x, entering);
  ShapeFlushed(quick, x, entering);
  EXPECT_NEAR(y_slow[y_slow.size() - 1], x[x.size() - 1], 1e-12);
  // The rate is seconds of delay per second, and the factor 1.001 leaves room for rounding.
  // Without the limit the rate must exceed 0.5, ten times as much, which shows that this schedule
  // does put the limit to work.
  EXPECT_LE(slow.tap_schedule_diagnostics().largest_delay_rate, 0.05 * 1.001);
  EXPECT_GT(quick.tap_schedule_diagnostics().largest_delay_rate, 0.5);
}

class ConstantModes : public ::testing::TestWithParam<ImpulseTiming> {};

// Nothing to blend: the smoothing must not change a bit of the output.
TEST_P(ConstantModes, ShapeAsWithoutSmoothing) {
  const Eigen::VectorXd x = Quintic(0.7, 0.5, 0.1);
  const ModalParameterMatrix modes = Modes({{25.0, 0.04}, {60.0, 0.02}});
  ImpulseShaper plain(kT, std::nullopt, GetParam());
  // Uses the default settings rather than the helper, so whatever limits they carry must not
  // disturb fixed modes either.
  ImpulseShaper smooth(kT, std::nullopt, GetParam(), TapScheduleSmoothing{});
  const auto constant = [&](Eigen::Index) { return modes; };
  EXPECT_EQ(ShapeFlushed(plain, x, constant), ShapeFlushed(smooth, x, constant));
  EXPECT_EQ(smooth.tap_schedule_diagnostics().blended_samples, 0);
}

INSTANTIATE_TEST_SUITE_P(Timings, ConstantModes, ::testing::ValuesIn(kTimings),
                         [](const auto& info) { return std::string(ToString(info.param)); });

// The impulse in use is always an impulse of non-negative taps of unit
// sum, at delays the targets asked for: it never moves a tap.
TEST(TapScheduleSmoothing, BlendIsConvexAtTheTargetsDelays) {
  // The reference has no smoothing and receives the same samples, so after each step its impulse
  // is the target the smoothed shaper is heading for.
  ImpulseShaper smooth(kT, std::nullopt, ImpulseTiming::ACCRUED_PHASE, Smoothing(0.02, 0.05, std::nullopt));
  ImpulseShaper reference(kT, std::nullopt, ImpulseTiming::ACCRUED_PHASE);
  const Eigen::VectorXd x = Quintic(1.0, 0.8, 0.2);
  std::vector<bool> visited;
  for (Eigen::Index i = 0; i < x.size(); ++i) {
    // The frequency swings between 5 and 35 rad/s and completes a full cycle within the 1200
    // samples, so the target impulse both lengthens and shortens.
    const double w = 20.0 + 15.0 * std::sin(static_cast<double>(i) * kT * 6.0);
    const ModalParameterMatrix modes = Modes({{w, 0.05}});
    smooth.ShapeSample(x[i], modes);
    reference.ShapeSample(x[i], modes);
    const Eigen::VectorXd target = reference.impulse();
    // The record only grows. A delay that an earlier target used may still be fading out after the
    // target has become shorter, and it has to stay allowed.
    if (visited.size() < static_cast<std::size_t>(target.size())) visited.resize(target.size(), false);
    for (Eigen::Index k = 0; k < target.size(); ++k) visited[k] = visited[k] || target[k] != 0.0;
    const Eigen::VectorXd h = smooth.impulse();
    ASSERT_GE(h.minCoeff(), 0.0) << i;
    ASSERT_NEAR(h.sum(), 1.0, 1e-12) << i;
    for (Eigen::Index k = 0; k < h.size(); ++k) {
      if (h[k] != 0.0) {
        // The size test comes first, so a tap beyond every delay seen so far fails the assertion
        // instead of reading outside the vector.
        ASSERT_TRUE(k < static_cast<Eigen::Index>(visited.size()) && visited[k]) << i << " " << k;
      }
    }
  }
}

// Modes that drift faster than the limit: the shaper falls back to the
// modes it had, which shape as fixed modes do, and says so.
TEST(TapScheduleSmoothing, FastDriftFallsBackToFixedModes) {
  const Eigen::VectorXd x = Quintic(1.0, 0.6, 0.2);
  const ModalParameterMatrix first = Modes({{20.0, 0.05}});
  // The frequency rises by 0.05 rad/s per sample, from 20 to about 70 over 1000 samples. At the
  // start one period shrinks by roughly 0.79 s per second, far above the limit of 1e-6 and well
  // below the 10 used further down.
  const auto sweeping = [&](Eigen::Index i) {
    return Modes({{20.0 + 0.05 * static_cast<double>(i), 0.05}});
  };
  ImpulseShaper guarded(kT, std::nullopt, ImpulseTiming::INSTANTANEOUS, Smoothing(0.05, std::nullopt, 1e-6));
  ImpulseShaper fixed(kT, std::nullopt, ImpulseTiming::INSTANTANEOUS);
  const Eigen::VectorXd y = ShapeFlushed(guarded, x, sweeping);
  const Eigen::VectorXd y_fixed = ShapeFlushed(fixed, x, [&](Eigen::Index) { return first; });
  // `head` needs at least that many samples, so the length is checked first. Only the part driven
  // by the input is compared, and it must match bit for bit.
  ASSERT_GE(y.size(), x.size());
  EXPECT_EQ(y.head(x.size()), y_fixed.head(x.size()));
  // The first sample has no earlier modes to fall back to and is accepted as it is; all the others
  // are held.
  EXPECT_GE(guarded.tap_schedule_diagnostics().held_samples, x.size() - 1);
  // A drift the limit allows is followed.
  ImpulseShaper following(kT, std::nullopt, ImpulseTiming::INSTANTANEOUS, Smoothing(0.05, std::nullopt, 10.0));
  ShapeFlushed(following, x, sweeping);
  EXPECT_EQ(following.tap_schedule_diagnostics().held_samples, 0);
  EXPECT_GT(following.tap_schedule_diagnostics().blended_samples, 0);
}

// After a reset the shaper starts afresh, as a new one would.
TEST(TapScheduleSmoothing, ResetStartsAfresh) {
  const Eigen::VectorXd x = Quintic(0.5, 0.4, 0.1);
  const auto switching = [&](Eigen::Index i) {
    return i < x.size() / 2 ? Modes({{20.0, 0.05}}) : Modes({{35.0, 0.08}});
  };
  ImpulseShaper used(kT, std::nullopt, ImpulseTiming::ACCRUED_PHASE, Smoothing(0.03, 0.05, std::nullopt));
  // Leaves behind a history and a blend that started at the switch, halfway through the move, for
  // the reset to clear.
  ShapeFlushed(used, x, switching);
  used.ResetState();
  ImpulseShaper fresh(kT, std::nullopt, ImpulseTiming::ACCRUED_PHASE, Smoothing(0.03, 0.05, std::nullopt));
  // The reversed input starts at 0.5 instead of 0, so a remaining old sample would alter the first
  // outputs. The modes still switch at the same index, because the schedule depends on the index
  // and not on the input.
  EXPECT_EQ(ShapeFlushed(used, x.reverse(), switching), ShapeFlushed(fresh, x.reverse(), switching));
}

struct RefusedSettingsCase {
  const char* label;
  TapScheduleSmoothing settings;
  ExpectedNativeError error;
};

// Refusal happens in the constructor, before any sample is shaped.
class RefusedSettings : public ::testing::TestWithParam<RefusedSettingsCase> {};

TEST_P(RefusedSettings, NamesTheField) {
  const RefusedSettingsCase& c = GetParam();
  ExpectNativeError([&] { ImpulseShaper(kT, std::nullopt, ImpulseTiming::ACCRUED_PHASE, c.settings); }, c.error);
}

// The argument is named by its path inside the settings, so the error tells which of the three
// fields was wrong. These constants are shared because every bad value of a field gives the same
// error.
const ExpectedNativeError kBadTimeConstant{native::ErrorCode::InvalidArgument,
                                           "blend_time_constant_s must be positive and finite",
                                           "tap_schedule_smoothing.blend_time_constant_s",
                                           {}};
const ExpectedNativeError kBadFade{native::ErrorCode::InvalidArgument, "max_fade_rate must be positive and finite",
                                   "tap_schedule_smoothing.max_fade_rate", {}};
const ExpectedNativeError kBadRate{native::ErrorCode::InvalidArgument, "max_delay_rate must be positive and finite",
                                   "tap_schedule_smoothing.max_delay_rate", {}};

// Each row spoils one field and keeps the other two valid, so the error can only come from the
// field named. NaN and infinity need their own rows: NaN compares false with everything, so it
// passes a test for "not positive" written as `<= 0`, and infinity is positive and is caught only
// by a test for finiteness.
INSTANTIATE_TEST_SUITE_P(
    Settings, RefusedSettings,
    ::testing::Values(RefusedSettingsCase{"zero_time_constant", Smoothing(0.0, 0.05, 1.0), kBadTimeConstant},
                      RefusedSettingsCase{"negative_time_constant", Smoothing(-0.1, 0.05, 1.0), kBadTimeConstant},
                      RefusedSettingsCase{"nan_time_constant", Smoothing(kNaN, 0.05, 1.0), kBadTimeConstant},
                      RefusedSettingsCase{"infinite_time_constant", Smoothing(kInf, 0.05, 1.0), kBadTimeConstant},
                      RefusedSettingsCase{"zero_fade_rate", Smoothing(0.1, 0.0, 1.0), kBadFade},
                      RefusedSettingsCase{"nan_fade_rate", Smoothing(0.1, kNaN, 1.0), kBadFade},
                      RefusedSettingsCase{"infinite_fade_rate", Smoothing(0.1, kInf, 1.0), kBadFade},
                      RefusedSettingsCase{"zero_rate", Smoothing(0.1, 0.05, 0.0), kBadRate},
                      RefusedSettingsCase{"negative_rate", Smoothing(0.1, 0.05, -1.0), kBadRate},
                      RefusedSettingsCase{"nan_rate", Smoothing(0.1, 0.05, kNaN), kBadRate},
                      RefusedSettingsCase{"infinite_rate", Smoothing(0.1, 0.05, kInf), kBadRate}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vantrel::control::runtime::testing
