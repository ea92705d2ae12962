/*
 * Tests ImpulseShaper, which convolves a stream of input samples with an impulse built from modal
 * parameters or supplied by the caller, and reports position, velocity and acceleration. Most
 * tests compare two shapers, or one shaper with a reference computed here: a direct convolution,
 * backward differences or hand-worked values. The shaper carries state between calls (input
 * history, held input, delay, cached impulse and counters), so the order of calls within a test
 * matters, and a test checks counters before any helper that shapes further. Refusal tests catch
 * the expected error and then check what the shaper still holds, often against a twin that never
 * saw the bad call. Tests on state equality compare doubles exactly, while tests against a
 * separately computed reference allow for rounding.
 */
#include "vantrel/control/runtime/impulse_shaper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shaping_test_support.h"

namespace vantrel::control::runtime::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The delays and capacities written as numbers in the tests (5, 27, 32, 43) follow from this
// period, so changing it means working them out again.
constexpr double kT = 0.01;

// Each row is a natural frequency and a damping ratio. The delay is one damped period rounded up
// to whole samples: 2π / (20 · sqrt(1 − 0.05²)) is about 0.3146 s, or 31.46 periods of 0.01 s,
// hence 32.
const ModalParameterMatrix kSlowMode = Modes({{20.0, 0.05}});  // delay 32 at kT
// By the same rule, 2π / (150 · sqrt(1 − 0.1²)) is about 0.0421 s, or 4.21 periods, hence 5.
const ModalParameterMatrix kFastMode = Modes({{150.0, 0.1}});  // delay 5 at kT

Eigen::VectorXd TestCommand(Eigen::Index n) {
  Eigen::VectorXd x(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) * kT;
    // The sine and quadratic keep the signal changing, and the 0.05 dip on every seventh sample
    // adds jumps, so an output shifted by a sample does not pass for the right one. The first
    // value is 0.3 − 0.05 = 0.25.
    x[i] = 0.3 + 0.8 * std::sin(2.7 * t) + 0.2 * t * t - (i % 7 == 0 ? 0.05 : 0.0);
  }
  return x;
}

// Backward differences of positions, with the positions before the first
// taken equal to it (the shaper is seeded at rest).
struct Differences {
  Eigen::VectorXd velocities;
  Eigen::VectorXd accelerations;
};

Differences BackwardDifferences(const Eigen::VectorXd& p, double sample_time_s) {
  Differences d{Eigen::VectorXd(p.size()), Eigen::VectorXd(p.size())};
  for (Eigen::Index i = 0; i < p.size(); ++i) {
    // Clamping the index to 0 repeats the first position. Both differences are therefore 0 at i =
    // 0, and at i = 1 the second difference reduces to (p[1] − p[0]) / T².
    const double p1 = p[std::max<Eigen::Index>(i - 1, 0)];
    const double p2 = p[std::max<Eigen::Index>(i - 2, 0)];
    d.velocities[i] = (p[i] - p1) / sample_time_s;
    d.accelerations[i] = (p[i] - 2.0 * p1 + p2) / (sample_time_s * sample_time_s);
  }
  return d;
}

// Compares bit for bit, without a tolerance, so both signals must come from the same arithmetic in
// the same order. A NaN in either one fails, since NaN never equals itself.
void ExpectSameSignal(const ShapedSignal& a, const ShapedSignal& b) {
  EXPECT_EQ(a.positions, b.positions);
  EXPECT_EQ(a.velocities, b.velocities);
  EXPECT_EQ(a.accelerations, b.accelerations);
}

void ExpectSameSamples(const std::vector<ShapedSample>& a, const std::vector<ShapedSample>& b) {
  // A fatal assertion leaves only this helper, not the calling test. It is needed here because the
  // loop indexes b by the size of a.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].position, b[i].position) << i;
    EXPECT_EQ(a[i].velocity, b[i].velocity) << i;
    EXPECT_EQ(a[i].acceleration, b[i].acceleration) << i;
  }
}

ShapedSignal Concatenate(const ShapedSignal& a, const ShapedSignal& b) {
  ShapedSignal c;
  // The comma initializers below need each destination to have its full size already.
  c.positions.resize(a.positions.size() + b.positions.size());
  c.velocities.resize(c.positions.size());
  c.accelerations.resize(c.positions.size());
  c.positions << a.positions, b.positions;
  c.velocities << a.velocities, b.velocities;
  c.accelerations << a.accelerations, b.accelerations;
  return c;
}

// Two shapers that must stay indistinguishable: the same next inputs give
// the same outputs and tails.
// The counts of two shapers' diagnostics (their times aside).
void ExpectSameCounts(const ImpulseShaperDiagnostics& a, const ImpulseShaperDiagnostics& b) {
  EXPECT_EQ(a.impulse_computations, b.impulse_computations);
  EXPECT_EQ(a.impulse_reuse_hits, b.impulse_reuse_hits);
  EXPECT_EQ(a.shaped_samples, b.shaped_samples);
  EXPECT_EQ(a.tail_samples, b.tail_samples);
  EXPECT_EQ(a.largest_delay_samples, b.largest_delay_samples);
}

// Call this last on a pair of shapers: it shapes 40 more samples and flushes a tail on both, which
// changes their history, cache and counters. The final false keeps the existing history, so a
// difference in past inputs shows up in the first outputs.
void ExpectSameFuture(ImpulseShaper& a, ImpulseShaper& b) {
  EXPECT_EQ(a.held_input(), b.held_input());
  EXPECT_EQ(a.delay_samples(), b.delay_samples());
  EXPECT_EQ(a.impulse(), b.impulse());
  const Eigen::VectorXd next = TestCommand(40).reverse();
  ExpectSameSignal(a.ShapeTrajectory(next, kFastMode, false), b.ShapeTrajectory(next, kFastMode, false));
  ExpectSameSamples(a.Finalize(), b.Finalize());
}

// --- Construction ----------------------------------------------------------

struct ConstructionCase {
  // Used as the suffix of the generated test name, so it must be unique within the suite and hold
  // only letters, digits and underscores.
  const char* label;
  double sample_time_s;
  std::optional<std::int64_t> max_delay_samples;
  ExpectedNativeError error;
};

class RefusedConstruction : public ::testing::TestWithParam<ConstructionCase> {};

TEST_P(RefusedConstruction, NamesTheArgument) {
  const ConstructionCase& c = GetParam();
  // The object is a temporary, since the constructor itself is expected to throw.
  ExpectNativeError([&] { ImpulseShaper(c.sample_time_s, c.max_delay_samples); }, c.error);
}

const ExpectedNativeError kBadSampleTime{native::ErrorCode::InvalidArgument, "Sampling time must be positive",
                                         "sample_time_s", {}};

// In NaNPeriodBeforeCapacity both arguments are bad, which pins the order of the checks: the
// period is reported first. A history for delay d holds d + 1 entries, so the largest int64
// capacity cannot even be counted and must be refused before anything is allocated.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedConstruction,
    ::testing::Values(ConstructionCase{"ZeroPeriod", 0.0, std::nullopt, kBadSampleTime},
                      ConstructionCase{"NegativePeriod", -0.01, std::nullopt, kBadSampleTime},
                      ConstructionCase{"NaNPeriodBeforeCapacity", kNaN, -1, kBadSampleTime},
                      ConstructionCase{"InfinitePeriod", kInf, 10, kBadSampleTime},
                      ConstructionCase{"NegativeCapacity", kT, -1,
                                       {native::ErrorCode::InvalidArgument, "max_delay_samples must be non-negative",
                                        "max_delay_samples", {}}},
                      ConstructionCase{"UnaddressableCapacity", kT, std::numeric_limits<std::int64_t>::max(),
                                       {native::ErrorCode::InvalidArgument,
                                        "max_delay_samples is too large to hold its history", "max_delay_samples",
                                        {}}}),
    [](const ::testing::TestParamInfo<ConstructionCase>& info) { return info.param.label; });

TEST(ImpulseShaper, ReportsItsConfigurationAndContractVersion) {
  const ImpulseShaper shaper(0.004, 64);
  EXPECT_EQ(shaper.sample_time_s(), 0.004);
  EXPECT_EQ(shaper.max_delay_samples(), std::optional<std::int64_t>(64));
  // Before the first sample the shaper has a neutral impulse, one tap of 1 with no delay, and no
  // held input.
  EXPECT_EQ(shaper.delay_samples(), 0);
  EXPECT_EQ(shaper.impulse(), Eigen::VectorXd::Ones(1));
  EXPECT_FALSE(shaper.held_input().has_value());
  EXPECT_EQ(ImpulseShaperContractVersion(), 1);
}

// --- Shaping ---------------------------------------------------------------

class ShapingWithCapacity : public ::testing::TestWithParam<std::optional<std::int64_t>> {};

// The shaped positions are the command convolved with the impulse, the first
// input held before the start; velocity and acceleration are the first and
// second backward differences of the shaped positions.
TEST_P(ShapingWithCapacity, TrajectoryIsTheDirectConvolutionWithItsDifferences) {
  ImpulseShaper shaper(kT, GetParam());
  const Eigen::VectorXd x = TestCommand(300);

  const ShapedSignal shaped = shaper.ShapeTrajectory(x, kSlowMode, true);

  const Eigen::VectorXd expected = ConvolveHoldingFirst(x, shaper.ComputeZvdShaper(kSlowMode).impulse);
  // The tolerances widen from one signal to the next because each difference magnifies rounding in
  // the positions: by 1/T = 100 for velocity and by 1/T² = 10000 for acceleration.
  EXPECT_LT((shaped.positions - expected).cwiseAbs().maxCoeff(), 1e-12);
  const Differences d = BackwardDifferences(shaped.positions, kT);
  EXPECT_LT((shaped.velocities - d.velocities).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_LT((shaped.accelerations - d.accelerations).cwiseAbs().maxCoeff(), 1e-6);
  EXPECT_EQ(shaper.held_input(), x[x.size() - 1]);
  EXPECT_EQ(shaper.delay_samples(), 32);
}

// Capacity 32 is the boundary case, exactly the delay of the slow mode, 200 leaves unused room,
// and the empty optional lets the history grow as needed.
INSTANTIATE_TEST_SUITE_P(Capacities, ShapingWithCapacity,
                         ::testing::Values(std::nullopt, std::optional<std::int64_t>(32),
                                           std::optional<std::int64_t>(200)),
                         [](const ::testing::TestParamInfo<std::optional<std::int64_t>>& info) {
                           return info.param ? "Capacity" + std::to_string(*info.param) : std::string("Growing");
                         });

// With modes that change every sample, each output is the input history
// convolved with that sample's own impulse. A fixed capacity large enough
// for every delay keeps the true history, so the reference is the
// time-varying direct sum.
TEST(ImpulseShaper, DriftingModesUseEachSamplesOwnImpulse) {
  const Eigen::VectorXd x = TestCommand(120);
  std::vector<ModalParameterMatrix> modes;
  for (Eigen::Index i = 0; i < x.size(); ++i) modes.push_back(Modes({{24.0 + 0.2 * static_cast<double>(i), 0.08}}));
  // The first sample has the lowest frequency and so the longest delay: 2π / (24 · sqrt(1 −
  // 0.08²)) is about 26.26 periods, rounded up to 27. Capacity 27 therefore just holds it, and 200
  // must give the same result.
  for (const std::int64_t capacity : {27, 200}) {
    ImpulseShaper shaper(kT, capacity);
    const ShapedSignal shaped = shaper.ShapeTrajectory(x, modes, true);
    for (Eigen::Index i = 0; i < x.size(); ++i) {
      const Eigen::VectorXd h = shaper.ComputeZvdShaper(modes[static_cast<std::size_t>(i)]).impulse;
      double expected = 0.0;
      // Indices before the start read x[0], because the first input counts as held since before
      // the trajectory began.
      for (Eigen::Index k = 0; k < h.size(); ++k) expected += h[k] * x[std::max<Eigen::Index>(i - k, 0)];
      EXPECT_NEAR(shaped.positions[i], expected, 1e-12) << i;
    }
    // Every sample has a different frequency, so none can reuse the impulse before it. The
    // reference's own calls to ComputeZvdShaper are not included in this count.
    EXPECT_EQ(shaper.diagnostics().impulse_computations, x.size());
  }
}

// A command y = t² has second derivative 2; so must the reported
// acceleration once the impulse has filled with the quadratic (the taps sum
// to 1). Half of it would mean the velocities were taken half a period apart.
TEST(ImpulseShaper, AccelerationOfAQuadraticCommandIsItsSecondDerivative) {
  ImpulseShaper shaper(kT);
  const Eigen::Index n = 120;
  Eigen::VectorXd x(n);
  for (Eigen::Index i = 0; i < n; ++i) x[i] = std::pow(static_cast<double>(i) * kT, 2);

  const ShapedSignal shaped = shaper.ShapeTrajectory(x, Modes({{30.0, 0.1}}), true);

  // The acceleration at i uses positions i, i − 1 and i − 2, and the oldest of them reaches back
  // another delay_samples inputs. Starting at delay + 2 keeps that whole window inside the
  // quadratic, clear of the held first input. Here the delay is 22, so the check starts at i = 24.
  for (Eigen::Index i = shaper.delay_samples() + 2; i < n; ++i) {
    EXPECT_NEAR(shaped.accelerations[i], 2.0, 1e-8) << i;
  }
}

TEST(ImpulseShaper, SecondSampleAfterSeedingDifferencesAgainstTheSeed) {
  ImpulseShaper shaper(0.5);
  // A default impulse passes the input through unchanged, so the expected differences can be
  // written straight from the inputs.
  const ZvdImpulse neutral;
  const ShapedSample seeded = shaper.ShapePreparedSample(1.0, neutral);
  const ShapedSample second = shaper.ShapePreparedSample(3.0, neutral);
  EXPECT_EQ(seeded.velocity, 0.0);
  EXPECT_EQ(seeded.acceleration, 0.0);
  // With a period of 0.5 the velocity is 2 / 0.5 = 4, and the acceleration is the change from the
  // seed's zero velocity, 4 / 0.5 = 8.
  EXPECT_DOUBLE_EQ(second.velocity, (3.0 - 1.0) / 0.5);
  EXPECT_DOUBLE_EQ(second.acceleration, (3.0 - 1.0) / (0.5 * 0.5));
}

TEST(ImpulseShaper, FirstSampleSeedsAtRest) {
  ImpulseShaper shaper(kT);
  const ShapedSample first = shaper.ShapeSample(2.5, kSlowMode);
  // Seeding fills the history with the first input, so the first output is already the settled
  // value, not the start of a rise from zero.
  EXPECT_NEAR(first.position, 2.5 * shaper.impulse().sum(), 1e-15);
  EXPECT_EQ(first.velocity, 0.0);
  EXPECT_EQ(first.acceleration, 0.0);
  EXPECT_EQ(shaper.held_input(), 2.5);
  // Fifty repeats outlast the 32-sample delay, so every seeded entry is replaced by a real one.
  // The position must stay bit-identical, or the differences would no longer be exactly zero.
  for (int i = 0; i < 50; ++i) {
    const ShapedSample s = shaper.ShapeSample(2.5, kSlowMode);
    EXPECT_EQ(s.position, first.position);
    EXPECT_EQ(s.velocity, 0.0);
    EXPECT_EQ(s.acceleration, 0.0);
  }
}

TEST(ImpulseShaper, TrajectoryInTwoCallsEqualsOneCall) {
  const Eigen::VectorXd x = TestCommand(160);
  // Modes that lengthen and shorten the delay mid-way.
  std::vector<ModalParameterMatrix> modes(static_cast<std::size_t>(x.size()), kSlowMode);
  for (std::size_t i = 40; i < 90; ++i) modes[i] = kFastMode;
  for (std::size_t i = 90; i < 100; ++i) modes[i] = Modes({{20.0, 0.05}, {60.0, 0.2}});

  // The splits fall at awkward points: just after the seed, one sample into the fast stretch that
  // starts at 40, inside the two-mode stretch from 90 to 99, and before the very last sample.
  for (const Eigen::Index split : {1, 41, 95, 159}) {
    ImpulseShaper whole(kT);
    const ShapedSignal reference = whole.ShapeTrajectory(x, modes, true);
    ImpulseShaper parts(kT);
    const std::vector<ModalParameterMatrix> head(modes.begin(), modes.begin() + split);
    const std::vector<ModalParameterMatrix> tail(modes.begin() + split, modes.end());
    const ShapedSignal first = parts.ShapeTrajectory(x.head(split), head, true);
    // The false here continues from the first part. A reset would seed again from x[split] and
    // lose the history and the previous velocity.
    const ShapedSignal second = parts.ShapeTrajectory(x.tail(x.size() - split), tail, false);
    ExpectSameSignal(Concatenate(first, second), reference);
    ExpectSameFuture(parts, whole);
  }
}

// Whole trajectories convolve runs of samples together; the result must be
// bit for bit that of shaping the samples one at a time.
TEST(ImpulseShaper, TrajectoryEqualsShapingSampleBySample) {
  const Eigen::VectorXd x = TestCommand(230);
  std::vector<ModalParameterMatrix> modes(static_cast<std::size_t>(x.size()), kSlowMode);
  for (std::size_t i = 50; i < 61; ++i) modes[i] = kFastMode;
  for (std::size_t i = 61; i < 64; ++i) modes[i] = Modes({{20.0, 0.05}, {60.0, 0.2}});
  // From sample 100 on, every ninth sample gets a frequency of its own, which breaks the runs of
  // equal modes into short pieces and forces a rebuild on entering and on leaving each such
  // sample.
  for (std::size_t i = 100; i < 230; i += 9) modes[i] = Modes({{21.0 + 0.01 * static_cast<double>(i), 0.05}});
  // Capacity 43 just fits the longest impulse, the two-mode one: the delays of its modes add up to
  // 32 + 11 = 43. The empty optional covers the growing history.
  for (const std::optional<std::int64_t> capacity : {std::optional<std::int64_t>(), std::optional<std::int64_t>(43)}) {
    ImpulseShaper whole(kT, capacity);
    ImpulseShaper one_by_one(kT, capacity);
    const ShapedSignal shaped = whole.ShapeTrajectory(x, modes, true);
    for (Eigen::Index i = 0; i < x.size(); ++i) {
      const ShapedSample s = one_by_one.ShapeSample(x[i], modes[static_cast<std::size_t>(i)]);
      ASSERT_EQ(shaped.positions[i], s.position) << i;
      ASSERT_EQ(shaped.velocities[i], s.velocity) << i;
      ASSERT_EQ(shaped.accelerations[i], s.acceleration) << i;
    }
    // Computations and reuse hits must match too, so shaping a run in one go still has to count
    // each of its samples as if it had been looked up on its own.
    ExpectSameCounts(whole.diagnostics(), one_by_one.diagnostics());
    ExpectSameFuture(whole, one_by_one);
  }
}

TEST(ImpulseShaper, ResetTrajectoryForgetsThePast) {
  const Eigen::VectorXd x = TestCommand(80);
  ImpulseShaper used(kT);
  // Leaves a different mode, delay and input history behind, so anything that survived the reset
  // would change the comparison below.
  used.ShapeTrajectory(x.reverse(), kFastMode, true);
  ImpulseShaper fresh(kT);
  ExpectSameSignal(used.ShapeTrajectory(x, kSlowMode, true), fresh.ShapeTrajectory(x, kSlowMode, true));
}

// The fault: a restarted shaper that keeps something of its past besides
// its storage: its accrued phase, its cached impulse (counted as a reuse
// where a new shaper builds), its blend, or its diagnostics.
class Restarted : public ::testing::TestWithParam<std::pair<ImpulseTiming, bool>> {};

TEST_P(Restarted, ShapesAndReportsAsANewShaper) {
  const auto [timing, smoothed] = GetParam();
  std::optional<TapScheduleSmoothing> smoothing;
  if (smoothed) smoothing = TapScheduleSmoothing{};
  const Eigen::VectorXd x = TestCommand(160);
  std::vector<ModalParameterMatrix> modes(static_cast<std::size_t>(x.size()), kSlowMode);
  for (std::size_t i = 40; i < 90; ++i) modes[i] = Modes({{20.0, 0.05}, {60.0, 0.2}});
  ImpulseShaper used(kT, std::nullopt, timing, smoothing);
  used.ShapeTrajectory(x.reverse(), modes, true);
  used.Finalize();
  used.Restart();
  const ImpulseShaperDiagnostics zero = used.diagnostics();
  // None of these counts can be negative, so a zero sum means each one is zero.
  EXPECT_EQ(zero.impulse_computations + zero.impulse_reuse_hits + zero.shaped_samples + zero.tail_samples, 0);
  EXPECT_EQ(zero.impulse_computation_time_s + zero.convolution_time_s + zero.tail_finalization_time_s, 0.0);
  EXPECT_EQ(zero.largest_delay_samples, 0);
  EXPECT_FALSE(used.held_input().has_value());

  ImpulseShaper fresh(kT, std::nullopt, timing, smoothing);
  // The modes it last shaped with first, which its cache held.
  std::vector<ModalParameterMatrix> next(modes.rbegin(), modes.rend());
  // Passing false leaves the seeding to the shaper itself. With true, the reset inside the call
  // could hide state that Restart had failed to clear.
  ExpectSameSignal(used.ShapeTrajectory(x, next, false), fresh.ShapeTrajectory(x, next, false));
  ExpectSameSamples(used.Finalize(), fresh.Finalize());
  // These comparisons must come before ExpectSameFuture, which adds to the counters of both
  // shapers.
  ExpectSameCounts(used.diagnostics(), fresh.diagnostics());
  const TapScheduleDiagnostics blend_a = used.tap_schedule_diagnostics();
  const TapScheduleDiagnostics blend_b = fresh.tap_schedule_diagnostics();
  EXPECT_EQ(blend_a.blended_samples, blend_b.blended_samples);
  EXPECT_EQ(blend_a.held_samples, blend_b.held_samples);
  EXPECT_EQ(blend_a.largest_delay_rate, blend_b.largest_delay_rate);
  ExpectSameFuture(used, fresh);
}

INSTANTIATE_TEST_SUITE_P(TimingsAndSmoothing, Restarted,
                         ::testing::Values(std::pair{ImpulseTiming::INSTANTANEOUS, false},
                                           std::pair{ImpulseTiming::ACCRUED_PHASE, false},
                                           std::pair{ImpulseTiming::ACCRUED_PHASE, true}),
                         [](const auto& info) {
                           return std::string(info.param.first == ImpulseTiming::ACCRUED_PHASE ? "accrued" : "instant") +
                                  (info.param.second ? "_smoothed" : "");
                         });

TEST(ImpulseShaper, ListOfOneMatrixShapesEverySampleWithIt) {
  const Eigen::VectorXd x = TestCommand(50);
  ImpulseShaper with_list(kT);
  ImpulseShaper with_matrix(kT);
  ExpectSameSignal(with_list.ShapeTrajectory(x, std::vector<ModalParameterMatrix>{kSlowMode}, true),
                   with_matrix.ShapeTrajectory(x, kSlowMode, true));
}

// --- History when the delay changes ----------------------------------------

// Inputs 1 (seed), 2, 3, 4, 5 under a delay-3 impulse, then 6 under a delay-8
// impulse whose single tap at `probe` reads one history entry. A growing
// history fills the entries it never held with the oldest it kept (2); a
// fixed capacity still holds the true older inputs (the seed, 1).
struct ProbeCase {
  std::optional<std::int64_t> capacity;
  Eigen::Index probe;
  double expected;
};

ZvdImpulse Probe(std::int64_t delay_samples, Eigen::Index tap) {
  ZvdImpulse impulse;
  impulse.impulse = Eigen::VectorXd::Zero(delay_samples + 1);
  // With a single unit tap, the shaped position equals the history entry at that index, counted
  // back from the newest input at 0.
  impulse.impulse[tap] = 1.0;
  impulse.delay_samples = delay_samples;
  return impulse;
}

class HistoryAcrossDelayChange : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(HistoryAcrossDelayChange, ReadsTheExpectedEntry) {
  const ProbeCase& c = GetParam();
  ImpulseShaper shaper(kT, c.capacity);
  for (const double x : {1.0, 2.0, 3.0, 4.0, 5.0}) shaper.ShapePreparedSample(x, Probe(3, 0));
  // After the input 6 a growing history reads 6, 5, 4, 3, 2, 2, 2, 2, 2: the delay-3 impulse had
  // kept only 5, 4, 3, 2, so the last value is repeated. A fixed capacity of 8 reads 6, 5, 4, 3,
  // 2, 1, 1, 1, 1. Probe 4 is therefore 2 in both, and probe 5 is the first entry where they
  // differ.
  EXPECT_EQ(shaper.ShapePreparedSample(6.0, Probe(8, c.probe)).position, c.expected);
  EXPECT_EQ(shaper.delay_samples(), 8);
}

INSTANTIATE_TEST_SUITE_P(
    Probes, HistoryAcrossDelayChange,
    ::testing::Values(ProbeCase{std::nullopt, 0, 6.0}, ProbeCase{std::nullopt, 4, 2.0},
                      ProbeCase{std::nullopt, 5, 2.0}, ProbeCase{std::nullopt, 8, 2.0}, ProbeCase{8, 4, 2.0},
                      ProbeCase{8, 5, 1.0}, ProbeCase{8, 8, 1.0}));

TEST(ImpulseShaper, ShrunkHistoryRegrowsFromItsOldestKeptEntry) {
  ImpulseShaper shaper(kT);
  for (const double x : {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}) shaper.ShapePreparedSample(x, Probe(4, 0));
  shaper.ShapePreparedSample(7.0, Probe(1, 0));  // keeps 7, 6
  // The history grows from 7, 6 to 8, 7, 6, 6, 6, so tap 4 reads 6. The older inputs dropped at
  // the shrink do not come back.
  EXPECT_EQ(shaper.ShapePreparedSample(8.0, Probe(4, 4)).position, 6.0);
}

// A caller's impulse may claim a longer delay than its taps need; only its
// taps are read.
TEST(ImpulseShaper, PreparedImpulseWithFewerTapsThanItsDelayReadsOnlyItsTaps) {
  ImpulseShaper shaper(kT);
  ZvdImpulse impulse;
  impulse.impulse = Eigen::Vector2d(0.25, 0.75);
  impulse.delay_samples = 4;
  shaper.ShapePreparedSample(2.0, impulse);
  // The two taps read the newest input and the one before it: 0.25 · 6 + 0.75 · 2 = 3.
  EXPECT_EQ(shaper.ShapePreparedSample(6.0, impulse).position, 0.25 * 6.0 + 0.75 * 2.0);
  EXPECT_EQ(shaper.delay_samples(), 4);
  // The default tail length follows the claimed delay, 4, and not the single sample that two taps
  // would need.
  EXPECT_EQ(shaper.Finalize().size(), 4u);
}

// --- Impulse cache and counters --------------------------------------------

TEST(ImpulseShaper, EqualModesAreServedFromTheCacheAcrossResets) {
  ImpulseShaper shaper(kT);
  for (int i = 0; i < 25; ++i) shaper.ShapeSample(0.1 * i, kSlowMode);
  ImpulseShaperDiagnostics d = shaper.diagnostics();
  EXPECT_EQ(d.impulse_computations, 1);
  EXPECT_EQ(d.impulse_reuse_hits, 24);
  EXPECT_EQ(d.shaped_samples, 25);

  // ResetState clears the history, delay and held input but keeps the cached impulse and the
  // running counters, so the next sample with the same mode is a reuse hit. Restart, in contrast,
  // clears those as well.
  shaper.ResetState();
  EXPECT_FALSE(shaper.held_input().has_value());
  EXPECT_EQ(shaper.delay_samples(), 0);
  shaper.ShapeSample(1.0, kSlowMode);
  d = shaper.diagnostics();
  EXPECT_EQ(d.impulse_computations, 1);
  EXPECT_EQ(d.impulse_reuse_hits, 25);
  EXPECT_EQ(d.shaped_samples, 26);

  shaper.ShapeSample(1.0, kFastMode);
  shaper.ShapeSample(1.0, kSlowMode);
  // Going to the fast mode and back costs two more builds, because the cache holds only the latest
  // impulse: slow, fast and slow again make three.
  EXPECT_EQ(shaper.diagnostics().impulse_computations, 3);
}

TEST(ImpulseShaper, FailedBuildsAreCountedAndNeverCached) {
  ImpulseShaper shaper(kT);
  const ModalParameterMatrix nan_modes = Modes({{kNaN, 0.05}});
  // The second attempt with the same matrix must count as another computation. A failure that had
  // been cached would appear as a reuse hit.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    ExpectNativeError([&] { shaper.ShapeSample(1.0, nan_modes); },
                      {native::ErrorCode::InvalidArgument, "Natural frequency must be positive", "modal_parameters",
                       {}});
    EXPECT_EQ(shaper.diagnostics().impulse_computations, attempt);
    EXPECT_EQ(shaper.diagnostics().impulse_reuse_hits, 0);
  }
  ExpectNativeError([&] { shaper.ShapeSample(1.0, Modes({{20.0, 0.05}}).leftCols(1)); },
                    {native::ErrorCode::InvalidShape, "frf_params must have shape (m, 2)", "frf_params", {}});
  // A failed build happens before the sample enters the history, so even the very first input
  // leaves the shaper unseeded.
  EXPECT_EQ(shaper.diagnostics().shaped_samples, 0);
  EXPECT_FALSE(shaper.held_input().has_value());
}

TEST(ImpulseShaper, DelayBeyondCapacityIsRefusedAndChangesNothingButTheBuildCount) {
  ImpulseShaper shaper(kT, 10);
  ImpulseShaper twin(kT, 10);
  const Eigen::VectorXd x = TestCommand(30);
  shaper.ShapeTrajectory(x, kFastMode, true);
  twin.ShapeTrajectory(x, kFastMode, true);

  // The slow mode needs a delay of 32 samples where 10 are allowed. That is known only once the
  // impulse is built, which is why the build count still goes up.
  ExpectNativeError([&] { shaper.ShapeSample(9.0, kSlowMode); },
                    {native::ErrorCode::InvalidArgument,
                     "computed ZVD delay exceeds fixed shaper history capacity: 32 > 10 samples",
                     "modal_parameters", {}});

  const ImpulseShaperDiagnostics d = shaper.diagnostics();
  // One build for the fast mode and one for the refused slow mode. The refused input is not
  // counted as a shaped sample.
  EXPECT_EQ(d.impulse_computations, 2);
  EXPECT_EQ(d.shaped_samples, 30);
  // The cache still holds the fast mode: its next sample is a hit.
  shaper.ShapeSample(x[29], kFastMode);
  // The twin is fed the same extra sample so that both histories still match in the comparison
  // that follows.
  twin.ShapeSample(x[29], kFastMode);
  EXPECT_EQ(shaper.diagnostics().impulse_computations, 2);
  ExpectSameFuture(shaper, twin);
}

// Zero capacity leaves room only for an impulse without delay, and even the fast mode needs 5
// samples.
TEST(ImpulseShaper, ZeroCapacityAcceptsNoMode) {
  ImpulseShaper shaper(kT, 0);
  ExpectNativeError([&] { shaper.ShapeSample(1.0, kFastMode); },
                    {native::ErrorCode::InvalidArgument,
                     "computed ZVD delay exceeds fixed shaper history capacity: 5 > 0 samples", "modal_parameters",
                     {}});
  EXPECT_FALSE(shaper.held_input().has_value());
}

// --- Caller-built impulses -------------------------------------------------

struct BadImpulseCase {
  const char* label;
  Eigen::VectorXd taps;
  std::int64_t delay_samples;
  std::optional<std::int64_t> capacity;
  ExpectedNativeError error;
};

class RefusedPreparedImpulse : public ::testing::TestWithParam<BadImpulseCase> {};

// An impulse that would read past the history, or poison it, is refused
// before the shaper changes.
TEST_P(RefusedPreparedImpulse, LeavesTheShaperAsItWas) {
  const BadImpulseCase& c = GetParam();
  ImpulseShaper shaper(kT, c.capacity);
  ImpulseShaper twin(kT, c.capacity);
  const Eigen::VectorXd x = TestCommand(20);
  shaper.ShapeTrajectory(x, kFastMode, true);
  twin.ShapeTrajectory(x, kFastMode, true);

  ZvdImpulse impulse;
  impulse.impulse = c.taps;
  impulse.delay_samples = c.delay_samples;
  ExpectNativeError([&] { shaper.ShapePreparedSample(4.0, impulse); }, c.error);

  const ImpulseShaperDiagnostics d = shaper.diagnostics();
  EXPECT_EQ(d.impulse_computations, 1);
  // Of the 20 fast-mode samples the first built the impulse and 19 reused it. The refused prepared
  // impulse adds to none of the counters.
  EXPECT_EQ(d.impulse_reuse_hits, 19);
  EXPECT_EQ(d.shaped_samples, 20);
  ExpectSameFuture(shaper, twin);
}

ExpectedNativeError ImpulseError(const char* message) {
  return ExpectedNativeError{native::ErrorCode::InvalidArgument, message, "impulse", {}};
}

// Each case isolates one check. MoreTapsThanCapacity has a delay of 5, which fits the capacity of
// 10, so only the tap count can refuse it. NegativeDelay has one tap where −1 + 1 = 0 are allowed.
// DelayBeyondCapacity has 12 taps for a delay of 11, a consistent impulse, so it passes the tap
// check and fails on capacity alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPreparedImpulse,
    ::testing::Values(
        BadImpulseCase{"NoTaps", Eigen::VectorXd(0), 0, std::nullopt,
                       ImpulseError("impulse must have at least one tap")},
        BadImpulseCase{"MoreTapsThanDelay", Eigen::VectorXd::Constant(40, 1.0 / 40), 5, std::nullopt,
                       ImpulseError("impulse has more taps than delay_samples + 1")},
        BadImpulseCase{"MoreTapsThanCapacity", Eigen::VectorXd::Constant(40, 1.0 / 40), 5, 10,
                       ImpulseError("impulse has more taps than delay_samples + 1")},
        BadImpulseCase{"NegativeDelay", Eigen::VectorXd::Ones(1), -1, std::nullopt,
                       ImpulseError("impulse has more taps than delay_samples + 1")},
        BadImpulseCase{"UnaddressableDelay", Eigen::VectorXd::Ones(1), std::numeric_limits<std::int64_t>::max(),
                       std::nullopt, ImpulseError("impulse delay_samples is too large to hold its history")},
        BadImpulseCase{"NaNTap", Eigen::Vector3d(0.5, kNaN, 0.5), 2, std::nullopt,
                       ImpulseError("impulse taps must be finite")},
        BadImpulseCase{"InfiniteTap", Eigen::Vector3d(0.5, -kInf, 0.5), 2, 10,
                       ImpulseError("impulse taps must be finite")},
        BadImpulseCase{"DelayBeyondCapacity", Eigen::VectorXd::Constant(12, 1.0 / 12), 11, 10,
                       {native::ErrorCode::InvalidArgument,
                        "computed ZVD delay exceeds fixed shaper history capacity: 11 > 10 samples",
                        "modal_parameters", {}}}),
    [](const ::testing::TestParamInfo<BadImpulseCase>& info) { return info.param.label; });

// --- Trajectory argument errors ----------------------------------------------

TEST(ImpulseShaper, EmptyTrajectoryIsRefusedBeforeTheReset) {
  ImpulseShaper shaper(kT);
  shaper.ShapeSample(3.0, kSlowMode);
  ExpectNativeError([&] { shaper.ShapeTrajectory(Eigen::VectorXd(0), kSlowMode, true); },
                    {native::ErrorCode::InvalidArgument, "x must be a non-empty 1D numpy array", "input", {}});
  // The list is empty as well, so this also fixes the order of the checks: the empty input is
  // reported before the length of the list.
  ExpectNativeError([&] { shaper.ShapeTrajectory(Eigen::VectorXd(0), std::vector<ModalParameterMatrix>{}, true); },
                    {native::ErrorCode::InvalidArgument, "x must be a non-empty 1D numpy array", "input", {}});
  // Both calls asked for a reset, so the held input would be gone if the reset ran before the
  // check.
  EXPECT_EQ(shaper.held_input(), 3.0);
}

TEST(ImpulseShaper, TrajectoryArgumentsAreCheckedBeforeTheReset) {
  ImpulseShaper shaper(kT);
  shaper.ShapeSample(3.0, kSlowMode);
  const Eigen::VectorXd x = TestCommand(3);
  ExpectNativeError([&] { shaper.ShapeTrajectory(x, std::vector<ModalParameterMatrix>{kSlowMode, kSlowMode}, true); },
                    {native::ErrorCode::InvalidArgument, "varying_params list must have length 1 or N",
                     "varying_params", {}});
  // The entries are NaN as well as the column count being wrong. The shape is checked first, so
  // the error is about the shape and not about the values.
  ExpectNativeError([&] { shaper.ShapeTrajectory(x, ModalParameterMatrix::Constant(1, 3, kNaN), true); },
                    {native::ErrorCode::InvalidShape, "varying_params must have shape (m, 2)", "varying_params", {}});
  ExpectNativeError([&] { shaper.ShapeTrajectory(x, ModalParameterMatrix(0, 2), true); },
                    {native::ErrorCode::InvalidArgument, "varying_params cannot be empty", "varying_params", {}});
  EXPECT_EQ(shaper.held_input(), 3.0);
  EXPECT_EQ(shaper.diagnostics().shaped_samples, 1);
}

// A sample whose modes fail leaves the shaper where the samples before it
// left it, as if the trajectory had stopped there.
TEST(ImpulseShaper, FailingSampleKeepsTheStateOfTheSamplesBeforeIt) {
  const Eigen::VectorXd x = TestCommand(6);
  std::vector<ModalParameterMatrix> modes(6, kSlowMode);
  // A damping ratio of exactly 1 lies outside the accepted range. Samples 0 to 2 are shaped before
  // this one fails.
  modes[3] = Modes({{20.0, 1.0}});
  ImpulseShaper shaper(kT);
  ExpectNativeError([&] { shaper.ShapeTrajectory(x, modes, true); },
                    {native::ErrorCode::InvalidArgument, "Damping ratio must be between 0 and 1", "modal_parameters",
                     {}});

  ImpulseShaper twin(kT);
  // Only the first three inputs count as shaped, so the held input must be x[2] in both shapers.
  twin.ShapeTrajectory(x.head(3), kSlowMode, true);
  ExpectSameFuture(shaper, twin);
}

TEST(ImpulseShaper, LaterMatrixOfTheWrongShapeFailsInItsOwnBuild) {
  std::vector<ModalParameterMatrix> modes(3, kSlowMode);
  modes[2] = ModalParameterMatrix::Constant(1, 3, 1.0);
  ImpulseShaper shaper(kT);
  // In a list, the shape of a later matrix is not checked up front. The error names frf_params,
  // from the impulse build, where a single matrix of the wrong shape is refused earlier under
  // varying_params.
  ExpectNativeError([&] { shaper.ShapeTrajectory(TestCommand(3), modes, true); },
                    {native::ErrorCode::InvalidShape, "frf_params must have shape (m, 2)", "frf_params", {}});
  EXPECT_EQ(shaper.diagnostics().shaped_samples, 2);
}

// --- Tail flush ----------------------------------------------------------------

// Flushing feeds the last input again: the tail equals shaping that input
// once more per tail sample, and shaping continues seamlessly afterwards.
TEST(ImpulseShaper, TailEqualsFeedingTheHeldInputAgain) {
  const Eigen::VectorXd x = TestCommand(70);
  // The counts cover the default, which is the delay of 32, a tail cut short at 3, and one of 50
  // that runs on past the point where the output has settled.
  for (const std::optional<std::int64_t> count : {std::optional<std::int64_t>(), std::optional<std::int64_t>(3),
                                                  std::optional<std::int64_t>(50)}) {
    ImpulseShaper flushed(kT);
    ImpulseShaper fed(kT);
    flushed.ShapeTrajectory(x, kSlowMode, true);
    fed.ShapeTrajectory(x, kSlowMode, true);

    const std::vector<ShapedSample> tail = flushed.Finalize(count);

    const std::int64_t expected_count = count.value_or(32);
    ASSERT_EQ(static_cast<std::int64_t>(tail.size()), expected_count);
    const ShapedSignal reference =
        fed.ShapeTrajectory(Eigen::VectorXd::Constant(expected_count, x[x.size() - 1]), kSlowMode, false);
    for (std::size_t i = 0; i < tail.size(); ++i) {
      EXPECT_EQ(tail[i].position, reference.positions[static_cast<Eigen::Index>(i)]);
      EXPECT_EQ(tail[i].velocity, reference.velocities[static_cast<Eigen::Index>(i)]);
      EXPECT_EQ(tail[i].acceleration, reference.accelerations[static_cast<Eigen::Index>(i)]);
    }
    const ImpulseShaperDiagnostics d = flushed.diagnostics();
    EXPECT_EQ(d.tail_samples, expected_count);
    // Flushed samples go into their own counter and leave shaped_samples at the 70 real inputs.
    // The fed shaper counts its repeats as shaped, so the two are not compared on counters.
    EXPECT_EQ(d.shaped_samples, 70);
    ExpectSameFuture(flushed, fed);
  }
}

TEST(ImpulseShaper, DefaultTailSettlesAStepAtTheHeldValue) {
  ImpulseShaper shaper(kT);
  shaper.ShapeTrajectory(Eigen::VectorXd::Zero(10), kSlowMode, true);
  shaper.ShapeSample(1.5, kSlowMode);
  const std::vector<ShapedSample> tail = shaper.Finalize();
  ASSERT_EQ(tail.size(), 32u);
  // The step sample and the 32 tail samples fill all 33 history entries with 1.5, so the last
  // output is 1.5 times the sum of the taps. One tail sample fewer would leave a zero under the
  // oldest tap.
  EXPECT_NEAR(tail.back().position, 1.5 * shaper.impulse().sum(), 1e-15);
  EXPECT_NEAR(tail.back().position, 1.5, 1e-14);
}

struct EmptyTailCase {
  const char* label;
  bool seed;
  bool neutral_impulse;
  std::optional<std::int64_t> count;
};

class EmptyTail : public ::testing::TestWithParam<EmptyTailCase> {};

TEST_P(EmptyTail, ProducesNothingAndCountsNothing) {
  const EmptyTailCase& c = GetParam();
  ImpulseShaper shaper(kT);
  if (c.seed) {
    if (c.neutral_impulse) {
      shaper.ShapePreparedSample(1.0, ZvdImpulse{});
    } else {
      shaper.ShapeSample(1.0, kSlowMode);
    }
  }
  // A tail needs both a held input and a delay to run out. Without either one, even an explicit
  // count of 5 yields nothing.
  EXPECT_TRUE(shaper.Finalize(c.count).empty());
  EXPECT_EQ(shaper.diagnostics().tail_samples, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, EmptyTail,
                         ::testing::Values(EmptyTailCase{"NeverSeeded", false, false, std::nullopt},
                                           EmptyTailCase{"NeverSeededWithCount", false, false, 5},
                                           EmptyTailCase{"NoDelay", true, true, std::nullopt},
                                           EmptyTailCase{"NoDelayWithCount", true, true, 5},
                                           EmptyTailCase{"ZeroCount", true, false, 0}),
                         [](const ::testing::TestParamInfo<EmptyTailCase>& info) { return info.param.label; });

TEST(ImpulseShaper, NegativeTailCountIsRefusedUntimed) {
  ImpulseShaper shaper(kT);
  shaper.ShapeSample(1.0, kSlowMode);
  ExpectNativeError([&] { shaper.Finalize(-1); },
                    {native::ErrorCode::InvalidArgument, "sample_count must be non-negative", "sample_count", {}});
  // Exactly zero time shows that the count is refused before the timing starts.
  EXPECT_EQ(shaper.diagnostics().tail_finalization_time_s, 0.0);
  // The refused call left the history alone, so the full default tail of 32 is still there to
  // flush.
  EXPECT_EQ(shaper.Finalize().size(), 32u);
}

// --- Unchecked inputs --------------------------------------------------------

// Inputs are not validated: a NaN reaches exactly the outputs whose impulse
// window covers it, and the derivatives two and three samples longer.
TEST(ImpulseShaper, NaNInputStaysWithinTheImpulsesReach) {
  ImpulseShaper shaper(kT);
  Eigen::VectorXd x = Eigen::VectorXd::Zero(60);
  x[10] = kNaN;
  const ShapedSignal shaped = shaper.ShapeTrajectory(x, kFastMode, true);
  const Eigen::Index delay = shaper.delay_samples();
  for (Eigen::Index i = 0; i < x.size(); ++i) {
    // With a delay of 5 the positions are NaN from 10 to 15, the velocities to 16 and the
    // accelerations to 17. A running sum would carry the NaN on for ever. Zero times NaN is still
    // NaN, so skipping a zero tap inside the window would also break this expectation.
    EXPECT_EQ(std::isnan(shaped.positions[i]), i >= 10 && i <= 10 + delay) << i;
    EXPECT_EQ(std::isnan(shaped.velocities[i]), i >= 10 && i <= 10 + delay + 1) << i;
    EXPECT_EQ(std::isnan(shaped.accelerations[i]), i >= 10 && i <= 10 + delay + 2) << i;
  }
}

TEST(ImpulseShaper, MovedShaperCarriesItsState) {
  const Eigen::VectorXd x = TestCommand(30);
  ImpulseShaper original(kT);
  ImpulseShaper twin(kT);
  original.ShapeTrajectory(x, kSlowMode, true);
  twin.ShapeTrajectory(x, kSlowMode, true);
  ImpulseShaper moved(std::move(original));
  // Only the new object is used after the move. This comparison advances it, so the check after
  // the move assignment looks at the configuration alone.
  ExpectSameFuture(moved, twin);
  // Built with a different period, so the assignment has to replace the configuration for the
  // final check to pass.
  ImpulseShaper assigned(1.0);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.sample_time_s(), kT);
}

}  // namespace
}  // namespace vantrel::control::runtime::testing
