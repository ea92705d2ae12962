/*
 * Checks a weight in [0, 1] that moves to its target along a quintic ramp, one value per sample. A
 * typical test builds a service from a sample time and a starting weight, asks Profile for a block
 * of samples, then compares the values and the state Snapshot returns. Profile takes the sample
 * count, the target, an optional ramp time, a rate per second and the longest ramp in seconds. The
 * service keeps its weight and any unfinished ramp between calls, so the order of calls within a
 * test matters. Parameterized tables cover zero-length ramps, refused calls and refused
 * constructor arguments.
 */
#include "vantrel/control/runtime/weighting_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "vantrel/testing/expect_error.h"

namespace vantrel::control::runtime {
namespace {

using testing::ExpectInvalidArgument;

// Ordered comparisons with NaN are false, so a range check that looks for values below 0 or above
// 1 would let it through. The rows using it require a refusal.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// One text serves every weight checked here: the target, the initial weight, SetImmediate, Reset
// and the weights inside a restored state.
const std::string kWeightMessage = "vibration_shaping_weight must be in [0.0, 1.0]";

// The quintic ramp in closed form, written independently of the library. Its
// expanded terms reach 15, so it agrees with the nested form to about 1e-14.
double Quintic(double p) { return 6 * std::pow(p, 5) - 15 * std::pow(p, 4) + 10 * std::pow(p, 3); }

// Compares with exact equality, because a saved, restored or untouched state must match to the
// last bit for a ramp to continue identically.
void ExpectSameState(const ShapingWeightState& a, const ShapingWeightState& b) {
  EXPECT_EQ(a.current_weight, b.current_weight);
  EXPECT_EQ(a.target_weight, b.target_weight);
  // Must be an ASSERT: if just one side has a transition, going on would dereference an empty
  // optional. It leaves this helper only, so the calling test still runs on.
  ASSERT_EQ(a.transition.has_value(), b.transition.has_value());
  if (a.transition) {
    EXPECT_EQ(a.transition->start_weight, b.transition->start_weight);
    EXPECT_EQ(a.transition->target_weight, b.transition->target_weight);
    EXPECT_EQ(a.transition->duration_samples, b.transition->duration_samples);
    EXPECT_EQ(a.transition->elapsed_samples, b.transition->elapsed_samples);
  }
}

TEST(WeightingService, RateLimitedRampFollowsSmootherstepAndEndsSteady) {
  WeightingService service(0.01, 0.0);
  // |1 − 0| / 2 per second = 0.5 s = 50 samples.
  const Eigen::VectorXd out = service.Profile(60, 1.0, std::nullopt, 2.0, 1.0);
  ASSERT_EQ(out.size(), 60);
  // Fifty samples span 49 intervals, so sample i sits at i / 49 of the ramp. That puts the start
  // at i = 0 and the exact target at i = 49, with no extra sample needed to arrive.
  for (int i = 0; i < 50; ++i) EXPECT_NEAR(out[i], Quintic(i / 49.0), 1e-14) << i;
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[49], 1.0);
  for (int i = 50; i < 60; ++i) EXPECT_EQ(out[i], 1.0);
  ExpectSameState(service.Snapshot(), ShapingWeightState{1.0, 1.0, std::nullopt});
}

TEST(WeightingService, ASmallStepStillTakesTheShortestRamp) {
  // 0.001 at 2 per second would take 0.5 ms; the floor of 0.02 s gives two
  // samples of 10 ms: the start, then the target.
  WeightingService service(0.01, 0.5);
  const Eigen::VectorXd out = service.Profile(4, 0.501, std::nullopt, 2.0, 1.0);
  EXPECT_EQ(out, Eigen::Vector4d(0.5, 0.501, 0.501, 0.501));
}

TEST(WeightingService, RampLengthRoundsHalfSamplesAwayFromZero) {
  WeightingService service(0.5, 0.0);
  // The explicit 1.25 s replaces the rate, which would have given 1 / 2 = 0.5 s, or one sample.
  // Rounding 2.5 to even would give 2, so 3 tells the two rules apart. Asking for one sample
  // leaves the ramp unfinished, so its length can still be read.
  service.Profile(1, 1.0, 1.25, 2.0, 10.0);  // 2.5 samples
  ASSERT_TRUE(service.Snapshot().transition);
  EXPECT_EQ(service.Snapshot().transition->duration_samples, 3u);
  // The cap applies to rate-limited ramps: 1 / 0.1 = 10 s, capped at 1.2 s.
  WeightingService capped(0.5, 0.0);
  // 1.2 s / 0.5 s = 2.4, which rounds down to 2 samples; uncapped, the ramp would take 20.
  capped.Profile(1, 1.0, std::nullopt, 0.1, 1.2);
  EXPECT_EQ(capped.Snapshot().transition->duration_samples, 2u);
}

// Two ways to get a ramp of no length. The rate alone would give 0.7 / 2 = 0.35 s, but a cap of
// zero cuts that to nothing, and an explicit time of zero does the same. The 0.02 s floor must not
// lift either one back to a two-sample ramp.
struct ImmediateCase {
  std::string name;
  std::optional<double> transition_s;
  double max_transition_s;
};

class ZeroLengthRamps : public ::testing::TestWithParam<ImmediateCase> {};

TEST_P(ZeroLengthRamps, JumpAtOnce) {
  WeightingService service(0.01, 0.2);
  const Eigen::VectorXd out = service.Profile(3, 0.9, GetParam().transition_s, 2.0, GetParam().max_transition_s);
  EXPECT_EQ(out, Eigen::Vector3d(0.9, 0.9, 0.9));
  ExpectSameState(service.Snapshot(), ShapingWeightState{0.9, 0.9, std::nullopt});
}

INSTANTIATE_TEST_SUITE_P(Settings, ZeroLengthRamps,
                         ::testing::Values(ImmediateCase{"NoLongestRamp", std::nullopt, 0.0},
                                           ImmediateCase{"ZeroTransition", 0.0, 1.0}),
                         [](const auto& info) { return info.param.name; });

TEST(WeightingService, ReachedTargetNeedsNoRampAndIgnoresTheRampSettings) {
  WeightingService service(0.01, 0.4);
  // A negative transition time is not looked at while nothing has to move.
  const Eigen::VectorXd out = service.Profile(3, 0.4 + 1e-13, -5.0, 2.0, 1.0);
  // The gap of 1e-13 counts as already reached, yet the output is the new target itself and not
  // the old 0.4.
  EXPECT_EQ(out, Eigen::Vector3d::Constant(0.4 + 1e-13));
  EXPECT_FALSE(service.Snapshot().transition);
}

TEST(WeightingService, ARampSplitOverBlocksEqualsOneBlock) {
  WeightingService whole(0.01, 0.0);
  const Eigen::VectorXd expected = whole.Profile(60, 1.0, std::nullopt, 2.0, 1.0);
  WeightingService split(0.01, 0.0);
  Eigen::VectorXd joined(60);
  // The running ramp's own target continues it; its settings no longer matter,
  // not even a negative transition time.
  joined.segment(0, 20) = split.Profile(20, 1.0, std::nullopt, 2.0, 1.0);
  // As a new ramp, a cap of 0.0 would jump straight to the target. After this block 40 of the 50
  // ramp samples are used, so the last block holds the final ten and then ten at the target.
  joined.segment(20, 20) = split.Profile(20, 1.0, -1.0, 50.0, 0.0);
  joined.segment(40, 20) = split.Profile(20, 1.0, 3.0, 0.01, 9.0);
  // Exact equality holds only if block boundaries leave no rounding trace in the values.
  EXPECT_EQ(joined, expected);
}

TEST(WeightingService, ANewTargetDuringARampStartsFromThePartialWeight) {
  WeightingService service(0.01, 0.0);
  // The last value handed out is also the current weight, and the next ramp starts from it.
  const double reached = service.Profile(20, 1.0, std::nullopt, 2.0, 1.0)[19];
  EXPECT_EQ(service.current_weight(), reached);
  const Eigen::VectorXd back = service.Profile(3, 0.0, 0.5, 2.0, 1.0);
  // The new ramp's first sample repeats the weight already reached, so changing direction causes
  // no step.
  EXPECT_EQ(back[0], reached);
  const ShapingWeightState state = service.Snapshot();
  ASSERT_TRUE(state.transition);
  EXPECT_EQ(state.transition->start_weight, reached);
  EXPECT_EQ(state.transition->target_weight, 0.0);
  EXPECT_EQ(state.transition->duration_samples, 50u);
  // Elapsed counts the samples already handed out, so the last of the three, back[2], lies at 2 /
  // 49 and not 3 / 49.
  EXPECT_EQ(state.transition->elapsed_samples, 3u);
  EXPECT_NEAR(back[2], reached * (1.0 - Quintic(2.0 / 49.0)), 1e-14);
}

TEST(WeightingService, WeightAtElapsedRunsFromStartToTarget) {
  // The fields are start, target, duration and elapsed. With a duration of 1 there is no interval
  // to divide by, so the single sample is the target.
  EXPECT_EQ(WeightingService::WeightAtElapsed({0.2, 0.8, 1, 0}), 0.8);
  EXPECT_EQ(WeightingService::WeightAtElapsed({0.2, 0.8, 5, 0}), 0.2);
  // Two of four intervals is p = 0.5, where the quintic is also 0.5: 0.2 + 0.6 * 0.5 = 0.5.
  EXPECT_NEAR(WeightingService::WeightAtElapsed({0.2, 0.8, 5, 2}), 0.5, 1e-15);
  EXPECT_EQ(WeightingService::WeightAtElapsed({0.2, 0.8, 5, 4}), 0.8);
  // An elapsed count equal to the duration is past the last ramp sample and stays at the target.
  EXPECT_EQ(WeightingService::WeightAtElapsed({0.2, 0.8, 5, 5}), 0.8);
  EXPECT_NEAR(WeightingService::WeightAtElapsed({1.0, 0.0, 11, 3}), 1.0 - Quintic(0.3), 1e-14);
}

TEST(WeightingService, SnapshotRestoresAnotherServiceMidRamp) {
  WeightingService original(0.01, 0.1);
  original.Profile(17, 0.9, std::nullopt, 1.0, 2.0);
  const ShapingWeightState saved = original.Snapshot();
  // The ramp lasts 0.8 s, or 80 samples, and 17 are used. This block therefore covers the
  // remaining 63 and then 17 samples held at the target.
  const Eigen::VectorXd continued = original.Profile(80, 0.9, std::nullopt, 1.0, 2.0);

  // Starts from a different weight, so a Restore that kept any of the old weight would show. The
  // sample time is not part of the saved state and has to match here.
  WeightingService restored(0.01, 1.0);
  restored.Restore(saved);
  ExpectSameState(restored.Snapshot(), saved);
  EXPECT_EQ(restored.current_weight(), saved.current_weight);
  EXPECT_EQ(restored.Profile(80, 0.9, std::nullopt, 1.0, 2.0), continued);
}

TEST(WeightingService, SetImmediateAndResetDropTheRamp) {
  WeightingService service(0.01, 0.0);
  service.Profile(5, 1.0, std::nullopt, 2.0, 1.0);
  service.SetImmediate(0.3);
  ExpectSameState(service.Snapshot(), ShapingWeightState{0.3, 0.3, std::nullopt});
  // Starts a second ramp, from 0.3 over 35 samples, so that Reset too is called with a ramp
  // running.
  service.Profile(5, 1.0, std::nullopt, 2.0, 1.0);
  service.Reset(0.7);
  ExpectSameState(service.Snapshot(), ShapingWeightState{0.7, 0.7, std::nullopt});
  EXPECT_EQ(service.sample_time_s(), 0.01);
}

// Every refused call leaves the whole state as it was, mid-ramp included.
struct RefusedCall {
  std::string name;
  std::function<void(WeightingService&)> call;
  std::string message;
  // Passed on as the expected argument name. It is nullopt in the rows about weights, the rate and
  // the transition time, whose messages carry the setting's name or, for weights, the shared text.
  std::optional<std::string> field;
};

class RefusedCalls : public ::testing::TestWithParam<RefusedCall> {};

TEST_P(RefusedCalls, NameTheArgumentAndChangeNothing) {
  WeightingService service(0.01, 0.0);
  // Leaves a 50-sample ramp towards 1.0 with 7 samples used. Rows that need a new ramp must pick
  // another target, since 1.0 would just continue this one.
  service.Profile(7, 1.0, std::nullopt, 2.0, 1.0);
  const ShapingWeightState before = service.Snapshot();
  ExpectInvalidArgument([&] { GetParam().call(service); }, GetParam().message, GetParam().field);
  ExpectSameState(service.Snapshot(), before);
}

// All three weights are valid, so a refusal can come only from the two counts. The current weight
// of 0.5 need not match the ramp's position.
ShapingWeightState RampState(std::uint64_t duration, std::uint64_t elapsed) {
  return ShapingWeightState{0.5, 1.0, ShapingWeightTransition{0.0, 1.0, duration, elapsed}};
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, RefusedCalls,
    ::testing::Values(
        RefusedCall{"TargetAboveOne", [](WeightingService& s) { s.Profile(4, 1.0000001, std::nullopt, 2, 1); },
                    kWeightMessage, std::nullopt},
        RefusedCall{"TargetNaNWithNoSamples", [](WeightingService& s) { s.Profile(0, kNaN, std::nullopt, 2, 1); },
                    kWeightMessage, std::nullopt},
        RefusedCall{"RateZeroAlsoWithATransitionTime", [](WeightingService& s) { s.Profile(4, 0.0, 0.1, 0.0, 1); },
                    "vibration_weight_rate_per_s must be positive", std::nullopt},
        RefusedCall{"RateWithNoSamples", [](WeightingService& s) { s.Profile(0, 0.5, std::nullopt, -1.0, 1); },
                    "vibration_weight_rate_per_s must be positive", std::nullopt},
        RefusedCall{"LongestRampNegative", [](WeightingService& s) { s.Profile(0, 0.5, std::nullopt, 2, -0.1); },
                    "max_transition_s must be non-negative", "max_transition_s"},
        RefusedCall{"LongestRampInfinite",
                    [](WeightingService& s) {
                      // Infinity is refused with the same message as a negative value, so the cap
                      // must also be finite.
                      s.Profile(4, 0.5, std::nullopt, 2, std::numeric_limits<double>::infinity());
                    },
                    "max_transition_s must be non-negative", "max_transition_s"},
        RefusedCall{"NegativeTransitionForANewRamp", [](WeightingService& s) { s.Profile(4, 0.2, -0.5, 2, 1); },
                    "vibration_weight_transition_s must be non-negative", std::nullopt},
        RefusedCall{"SamplesBeyondAnIndex",
                    [](WeightingService& s) {
                      // The count does not fit Eigen's signed index, so it must be refused before
                      // the output vector is sized. The target continues the running ramp, which
                      // shows the check does not depend on starting a new one.
                      s.Profile(std::numeric_limits<std::uint64_t>::max(), 1.0, std::nullopt, 2, 1);
                    },
                    "samples is too large for one weight profile", "samples"},
        RefusedCall{"SetImmediateNaN", [](WeightingService& s) { s.SetImmediate(kNaN); }, kWeightMessage,
                    std::nullopt},
        RefusedCall{"ResetNegative", [](WeightingService& s) { s.Reset(-0.5); }, kWeightMessage, std::nullopt},
        RefusedCall{"RestoreCurrentWeight", [](WeightingService& s) { s.Restore({1.5, 1.0, std::nullopt}); },
                    kWeightMessage, std::nullopt},
        RefusedCall{"RestoreTransitionStart",
                    [](WeightingService& s) {
                      // The current and target weights are valid here; the NaN start inside the
                      // transition is the one bad value.
                      s.Restore({0.5, 1.0, ShapingWeightTransition{kNaN, 1.0, 5, 0}});
                    },
                    kWeightMessage, std::nullopt},
        RefusedCall{"RestoreZeroDuration", [](WeightingService& s) { s.Restore(RampState(0, 0)); },
                    "transition sample counts are invalid", "state.transition"},
        RefusedCall{"RestoreElapsedPastDuration", [](WeightingService& s) { s.Restore(RampState(4, 5)); },
                    "transition sample counts are invalid", "state.transition"}),
    [](const auto& info) { return info.param.name; });

TEST(WeightingService, RestoreAcceptsAFinishedRampCount) {
  WeightingService service(0.01, 0.0);
  // Elapsed may equal the duration but not exceed it: 4 of 4 is accepted, while the table above
  // refuses 5 of 4.
  service.Restore(RampState(4, 4));
  ExpectSameState(service.Snapshot(), RampState(4, 4));
  // Its next sample is the target, and the ramp ends there.
  EXPECT_EQ(service.Profile(2, 1.0, std::nullopt, 2.0, 1.0), Eigen::Vector2d(1.0, 1.0));
  EXPECT_FALSE(service.Snapshot().transition);
}

// A ramp whose sample count does not fit an unsigned 64-bit integer is
// refused, naming the setting that made it that long, before anything changes.
TEST(WeightingService, RefusesARampTooLongToCount) {
  // One second at this sample time is about 1e300 samples, far above 2^64, which is about 1.8e19.
  WeightingService service(1e-300, 0.0);
  const ShapingWeightState before = service.Snapshot();
  ExpectInvalidArgument([&] { service.Profile(3, 1.0, 1.0, 2.0, 1.0); },
                        "vibration weight ramp is too long for sample_time_s: it would last 2^64 samples or more",
                        "transition_s");
  // Without an explicit time the rate asks for 0.5 s, still too many samples, and the error names
  // the cap instead.
  ExpectInvalidArgument([&] { service.Profile(3, 1.0, std::nullopt, 2.0, 1.0); },
                        "vibration weight ramp is too long for sample_time_s: it would last 2^64 samples or more",
                        "max_transition_s");
  ExpectSameState(service.Snapshot(), before);
  // A cap short enough to count is accepted.
  service.Profile(1, 1.0, std::nullopt, 2.0, 1e-290);
  // About 1e10 samples. The expected value repeats the division and rounding because neither
  // decimal is exact in binary. The cap also wins over the 0.02 s floor, which would again be too
  // long to count.
  EXPECT_EQ(service.Snapshot().transition->duration_samples, static_cast<std::uint64_t>(std::round(1e-290 / 1e-300)));
}

struct RejectedConstruction {
  std::string name;
  double sample_time_s;
  double initial_weight;
  std::string message;
  std::optional<std::string> field;
};

class RejectedConstructions : public ::testing::TestWithParam<RejectedConstruction> {};

TEST_P(RejectedConstructions, NameTheArgument) {
  const RejectedConstruction& c = GetParam();
  // The constructor itself must throw, so the temporary is built inside the callable.
  ExpectInvalidArgument([&] { WeightingService(c.sample_time_s, c.initial_weight); }, c.message, c.field);
}

// The first row has both arguments bad and expects the weight's message, which fixes the order of
// the checks.
INSTANTIATE_TEST_SUITE_P(
    Constructor, RejectedConstructions,
    ::testing::Values(RejectedConstruction{"WeightBeforeSampleTime", -1.0, 2.0, kWeightMessage, std::nullopt},
                      RejectedConstruction{"ZeroSampleTime", 0.0, 0.5, "sample_time_s must be positive",
                                           "sample_time_s"},
                      RejectedConstruction{"NaNSampleTime", kNaN, 0.5, "sample_time_s must be positive",
                                           "sample_time_s"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::control::runtime
