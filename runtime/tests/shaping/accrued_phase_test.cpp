// The accrued-phase timing of both shapers: each mode's second and third
// impulse where the damped phase accrued over the modes of the samples
// behind the output reaches π and 2π. Its taps are checked against the
// definition walked out sample by sample, its purpose against a mode whose
// frequency drifts during the move (integrated exactly), and constant modes
// against the instantaneous timing, bit for bit.

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shaping_test_support.h"
#include "vantrel/control/runtime/impulse_shaper.h"
#include "vantrel/control/runtime/impulse_timing.h"
#include "vantrel/control/runtime/shared_axis_shaper_session.h"
#include "vantrel/native/error_types.h"
#include "vantrel/testing/zoh_mode_simulation.h"

namespace vantrel::control::runtime::testing {
namespace {

using native::ErrorCode;
using vantrel::testing::ExpectNativeError;

constexpr ImpulseTiming kAccrued = ImpulseTiming::ACCRUED_PHASE;
constexpr ImpulseTiming kInstantaneous = ImpulseTiming::INSTANTANEOUS;

// The modes of sample k.
using Schedule = std::function<ModalParameterMatrix(std::int64_t)>;

double DampedStep(const ModalParameterMatrix& modes, Eigen::Index row, double sample_time_s) {
  return modes(row, 0) * std::sqrt(1.0 - modes(row, 1) * modes(row, 1)) * sample_time_s;
}

// The delay, in samples back from sample `start`, where mode row `row`'s
// damped phase, summed one sample at a time over the samples behind
// `start` (those before sample 0 taking sample 0's modes), reaches
// `target`; linear within a sample.
double WalkedDelay(const Schedule& schedule, Eigen::Index row, std::int64_t start, double target,
                   double sample_time_s) {
  double accrued = 0.0;
  for (std::int64_t j = 0;; ++j) {
    const double step = DampedStep(schedule(std::max<std::int64_t>(start - j - 1, 0)), row, sample_time_s);
    if (accrued + step >= target) return static_cast<double>(j) + (target - accrued) / step;
    accrued += step;
  }
}

// The taps of sample k by the definition: a cascade of one-mode ZVDs, the
// first mode counted back from k and each later one from the taps of the
// modes before it, amplitudes from the damping ratios at k.
Eigen::VectorXd DefinedTaps(const Schedule& schedule, std::int64_t k, double sample_time_s) {
  const ModalParameterMatrix modes = schedule(k);
  std::map<std::int64_t, double> current{{0, 1.0}};
  for (Eigen::Index row = 0; row < modes.rows(); ++row) {
    const TextbookZvd zvd = TextbookZvdOf(modes(row, 0), modes(row, 1));
    std::map<std::int64_t, double> next;
    for (const auto& [from, weight] : current) {
      const double times[3] = {0.0, WalkedDelay(schedule, row, k - from, M_PI, sample_time_s),
                               WalkedDelay(schedule, row, k - from, 2.0 * M_PI, sample_time_s)};
      for (int j = 0; j < 3; ++j) {
        const double whole = std::floor(times[j]);
        const double fraction = times[j] - whole;
        next[from + static_cast<std::int64_t>(whole)] += weight * (1.0 - fraction) * zvd.amplitudes[j];
        if (fraction > 0.0) next[from + static_cast<std::int64_t>(whole) + 1] += weight * fraction * zvd.amplitudes[j];
      }
    }
    current = next;
  }
  Eigen::VectorXd taps = Eigen::VectorXd::Zero(current.rbegin()->first + 1);
  for (const auto& [index, weight] : current) taps[index] = weight;
  return taps;
}

struct TapCase {
  std::string name;
  Schedule schedule;
};

class AccruedTaps : public ::testing::TestWithParam<TapCase> {};

// ImpulseShaper::impulse() is the taps the newest sample was shaped with.
TEST_P(AccruedTaps, AreWhereTheWalkedPhaseReachesPiAndTwoPi) {
  constexpr double kT = 0.01;
  const Schedule& schedule = GetParam().schedule;
  ImpulseShaper shaper(kT, std::nullopt, kAccrued);
  std::int64_t largest_delay = 0;
  for (std::int64_t k = 0; k < 160; ++k) {
    shaper.ShapeSample(std::sin(0.05 * static_cast<double>(k)), schedule(k));
    const Eigen::VectorXd expected = DefinedTaps(schedule, k, kT);
    const Eigen::VectorXd actual = shaper.impulse();
    ASSERT_EQ(actual.size(), expected.size()) << "sample " << k;
    EXPECT_LE((actual - expected).cwiseAbs().maxCoeff(), 1e-12) << "sample " << k;
    EXPECT_EQ(shaper.delay_samples(), actual.size() - 1);
    largest_delay = std::max(largest_delay, shaper.delay_samples());
  }
  EXPECT_EQ(shaper.diagnostics().largest_delay_samples, largest_delay);
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, AccruedTaps,
    ::testing::Values(
        TapCase{"step_up", [](std::int64_t k) { return Modes({{k < 60 ? 20.0 : 27.0, 0.05}}); }},
        TapCase{"step_down", [](std::int64_t k) { return Modes({{k < 60 ? 27.0 : 20.0, 0.05}}); }},
        TapCase{"drift_with_damping",
                [](std::int64_t k) {
                  return Modes({{20.0 + 0.08 * static_cast<double>(k), 0.03 + 0.001 * static_cast<double>(k % 7)}});
                }},
        TapCase{"two_modes_drifting",
                [](std::int64_t k) {
                  const double u = static_cast<double>(k);
                  return Modes({{20.0 + 0.06 * u, 0.05}, {61.0 - 0.1 * u, 0.2}});
                }}),
    [](const ::testing::TestParamInfo<TapCase>& info) { return info.param.name; });

// Steady modes, then a step, then steady again: where no sample within an
// impulse's reach had other modes, both timings shape the same bits.
TEST(AccruedPhase, EqualsTheInstantaneousTimingWhereverTheModesHeldOverTheReach) {
  constexpr double kT = 0.002;
  constexpr Eigen::Index kStep = 300;
  const ModalParameterMatrix before = Modes({{25.0, 0.04}, {80.0, 0.1}});
  const ModalParameterMatrix after = Modes({{31.0, 0.05}, {74.0, 0.12}});
  Eigen::VectorXd x(900);
  for (Eigen::Index i = 0; i < x.size(); ++i) x[i] = std::tanh(0.01 * static_cast<double>(i - 200));
  std::vector<ModalParameterMatrix> schedule(static_cast<std::size_t>(x.size()), before);
  std::fill(schedule.begin() + kStep, schedule.end(), after);

  ImpulseShaper accrued(kT, std::nullopt, kAccrued);
  ImpulseShaper instantaneous(kT);
  const ShapedSignal a = accrued.ShapeTrajectory(x, schedule, true);
  const ShapedSignal b = instantaneous.ShapeTrajectory(x, schedule, true);
  const Eigen::Index settled = kStep + instantaneous.ComputeZvdShaper(after).delay_samples;
  EXPECT_EQ(a.positions.head(kStep), b.positions.head(kStep));
  EXPECT_NE(a.positions.segment(kStep, settled - kStep), b.positions.segment(kStep, settled - kStep));
  EXPECT_EQ(a.positions.tail(x.size() - settled), b.positions.tail(x.size() - settled));
  EXPECT_EQ(a.velocities.tail(x.size() - settled - 2), b.velocities.tail(x.size() - settled - 2));
  EXPECT_EQ(a.accelerations.tail(x.size() - settled - 2), b.accelerations.tail(x.size() - settled - 2));

  // The tails of constant modes are the held impulse's.
  const std::vector<ShapedSample> tail_a = accrued.Finalize();
  const std::vector<ShapedSample> tail_b = instantaneous.Finalize();
  ASSERT_EQ(tail_a.size(), tail_b.size());
  for (std::size_t i = 0; i < tail_a.size(); ++i) EXPECT_EQ(tail_a[i].position, tail_b[i].position) << i;
}

TEST(AccruedPhase, ConstantModesShapeBitForBitAsInstantaneousOnEveryRoad) {
  constexpr double kT = 0.001;
  const ModalParameterMatrix modes = Modes({{18.0, 0.05}, {55.0, 0.15}});
  Eigen::VectorXd x(1200);
  for (Eigen::Index i = 0; i < x.size(); ++i) x[i] = std::sin(0.004 * static_cast<double>(i) * i / 100.0);

  ImpulseShaper whole_accrued(kT, std::nullopt, kAccrued);
  ImpulseShaper whole_instantaneous(kT);
  const ShapedSignal a = whole_accrued.ShapeTrajectory(x, modes, true);
  const ShapedSignal b = whole_instantaneous.ShapeTrajectory(x, modes, true);
  EXPECT_EQ(a.positions, b.positions);
  EXPECT_EQ(a.velocities, b.velocities);
  EXPECT_EQ(a.accelerations, b.accelerations);

  ImpulseShaper one_by_one(kT, std::nullopt, kAccrued);
  for (Eigen::Index i = 0; i < x.size(); ++i) ASSERT_EQ(one_by_one.ShapeSample(x[i], modes).position, b.positions[i]);

  SharedAxisShaperSession shared_accrued(3, kT, std::nullopt, kAccrued);
  SharedAxisShaperSession shared_instantaneous(3, kT);
  const native::RowMajorMatrixXd rows = x.replicate(1, 3);
  const SharedAxisShapingResult c = shared_accrued.ShapeTrajectoryWithFixedModes(rows, modes);
  const SharedAxisShapingResult d = shared_instantaneous.ShapeTrajectoryWithFixedModes(rows, modes);
  EXPECT_EQ(c.positions, d.positions);
  EXPECT_EQ(c.delay_samples, d.delay_samples);
  EXPECT_EQ(shared_accrued.Finalize().positions, shared_instantaneous.Finalize().positions);
  EXPECT_EQ(whole_accrued.diagnostics().largest_delay_samples, whole_instantaneous.diagnostics().largest_delay_samples);
}

// A lightly damped mode whose frequency climbs by a fifth during a fast
// move, as a joint's does when its pose changes: the plant steps each
// sample with that sample's mode. The instantaneous timing assumes each
// sample's mode held over the whole impulse; the accrued phase follows it.
TEST(AccruedPhase, CancelsAModeThatDriftsWithinTheImpulseSpan) {
  constexpr double kT = 0.002;
  constexpr Eigen::Index kMove = 150;
  constexpr Eigen::Index kSamples = 1500;
  const auto mode_at = [](Eigen::Index k) {
    const double u = std::min(1.0, static_cast<double>(k) / 250.0);
    return Modes({{2.0 * M_PI * (3.0 + 0.6 * u), 0.03}});
  };
  Eigen::VectorXd move = Eigen::VectorXd::Ones(kSamples);
  for (Eigen::Index i = 0; i < kMove; ++i) {
    const double u = static_cast<double>(i) / kMove;
    move[i] = u * u * u * (10.0 - 15.0 * u + 6.0 * u * u);
  }
  const auto residual = [&](const Eigen::VectorXd& command) {
    Eigen::Vector2d state(command[0], 0.0);
    double largest = 0.0;
    for (Eigen::Index i = 0; i < kSamples; ++i) {
      const ModalParameterMatrix m = mode_at(i);
      const vantrel::testing::ZohMode zoh = vantrel::testing::DiscretiseModeExactly(m(0, 0), m(0, 1), kT);
      state = zoh.phi * state + zoh.gamma * command[i];
      if (i > 700) largest = std::max(largest, std::abs(state[0] - 1.0));
    }
    return largest;
  };
  const auto shaped = [&](ImpulseTiming timing) {
    ImpulseShaper shaper(kT, std::nullopt, timing);
    Eigen::VectorXd out(kSamples);
    for (Eigen::Index i = 0; i < kSamples; ++i) out[i] = shaper.ShapeSample(move[i], mode_at(i)).position;
    return out;
  };
  const double raw = residual(move);
  const double instantaneous = residual(shaped(kInstantaneous));
  const double accrued = residual(shaped(kAccrued));
  ASSERT_GT(raw, 0.05);
  EXPECT_LT(50.0 * accrued, raw) << "raw " << raw << ", accrued " << accrued;
  EXPECT_LT(5.0 * accrued, instantaneous) << "instantaneous " << instantaneous << ", accrued " << accrued;
}

// Modes that slow down just before the end: the taps of the tail reach
// further back than the delay at its start, and the tail runs on until the
// newest sample holds the input on every tap.
TEST(AccruedPhase, TheDefaultTailRunsUntilEveryTapHoldsTheInput) {
  constexpr double kT = 0.01;
  const ModalParameterMatrix fast = Modes({{40.0, 0.05}});
  const ModalParameterMatrix slow = Modes({{20.0, 0.05}});
  ImpulseShaper shaper(kT, std::nullopt, kAccrued);
  ImpulseShaper twin(kT, std::nullopt, kAccrued);
  for (int k = 0; k < 80; ++k) {
    const double x = k < 40 ? 0.0 : 1.0;
    const ModalParameterMatrix& modes = k < 75 ? fast : slow;
    shaper.ShapeSample(x, modes);
    twin.ShapeSample(x, modes);
  }
  const std::int64_t delay_at_entry = shaper.delay_samples();
  const std::vector<ShapedSample> tail = shaper.Finalize();
  ASSERT_GT(static_cast<std::int64_t>(tail.size()), delay_at_entry);
  EXPECT_EQ(shaper.delay_samples(), twin.ComputeZvdShaper(slow).delay_samples);
  EXPECT_NEAR(tail.back().position, 1.0, 1e-12);
  EXPECT_EQ(shaper.diagnostics().tail_samples, static_cast<std::int64_t>(tail.size()));
  // Each tail sample is a sample of the newest modes.
  for (std::size_t i = 0; i < tail.size(); ++i) EXPECT_EQ(tail[i].position, twin.ShapeSample(1.0, slow).position) << i;

  // A given count is kept.
  ImpulseShaper counted(kT, std::nullopt, kAccrued);
  counted.ShapeSample(0.0, fast);
  counted.ShapeSample(1.0, slow);
  EXPECT_EQ(counted.Finalize(3).size(), 3u);
}

TEST(AccruedPhase, TailsWithModesShapeTheHeldInputAsSamplesOfThoseModes) {
  constexpr double kT = 0.01;
  const std::vector<ModalParameterMatrix> tail_modes{Modes({{30.0, 0.05}}), Modes({{31.0, 0.05}}),
                                                     Modes({{32.0, 0.05}})};
  for (const ImpulseTiming timing : {kInstantaneous, kAccrued}) {
    ImpulseShaper shaper(kT, std::nullopt, timing);
    ImpulseShaper twin(kT, std::nullopt, timing);
    EXPECT_TRUE(shaper.FinalizeWithModes(tail_modes).empty());  // nothing held yet
    for (int k = 0; k < 20; ++k) {
      shaper.ShapeSample(0.1 * k, tail_modes[0]);
      twin.ShapeSample(0.1 * k, tail_modes[0]);
    }
    const std::vector<ShapedSample> tail = shaper.FinalizeWithModes(tail_modes);
    ASSERT_EQ(tail.size(), 3u);
    for (std::size_t i = 0; i < tail.size(); ++i) {
      const ShapedSample expected = twin.ShapeSample(1.9, tail_modes[i]);
      EXPECT_EQ(tail[i].position, expected.position);
      EXPECT_EQ(tail[i].acceleration, expected.acceleration);
    }
    EXPECT_EQ(shaper.diagnostics().tail_samples, 3);
    EXPECT_EQ(shaper.diagnostics().shaped_samples, 20);

    SharedAxisShaperSession session(2, kT, std::nullopt, timing);
    session.ShapeTrajectory(native::RowMajorMatrixXd::Constant(20, 2, 1.9),
                            std::vector<ModalParameterMatrix>(20, tail_modes[0]));
    const SharedAxisShapingResult rows = session.FinalizeWithModes(tail_modes);
    ASSERT_EQ(rows.positions.rows(), 3);
    EXPECT_EQ(session.diagnostics().tail_samples, 6);
  }
}

// A change in the number of modes starts the phase afresh: the sample gets
// the instantaneous impulse of its own modes.
TEST(AccruedPhase, ANewModeCountStartsThePhaseAfresh) {
  constexpr double kT = 0.005;
  ImpulseShaper shaper(kT, std::nullopt, kAccrued);
  for (int k = 0; k < 30; ++k) shaper.ShapeSample(1.0, Modes({{20.0 + k, 0.05}}));
  const ModalParameterMatrix two = Modes({{40.0, 0.05}, {90.0, 0.1}});
  shaper.ShapeSample(1.0, two);
  EXPECT_EQ(shaper.impulse(), shaper.ComputeZvdShaper(two).impulse);
}

struct BadModes {
  std::string name;
  ModalParameterMatrix modes;
  // The message; a shape error starts with the argument's name, here "%".
  std::string message;
  bool shape_error = false;
};

// What a shaper that builds under `name` throws for `bad`.
vantrel::testing::ExpectedNativeError Refusal(const BadModes& bad, const std::string& name) {
  if (!bad.shape_error) return {ErrorCode::InvalidArgument, bad.message, "modal_parameters", std::nullopt};
  return {ErrorCode::InvalidShape, name + bad.message.substr(1), name, std::nullopt};
}

class RefusedAccruedModes : public ::testing::TestWithParam<BadModes> {};

// Refused before any state changes: a twin that never saw the call shapes
// the next samples to the same bits.
TEST_P(RefusedAccruedModes, LeaveTheShapersAsTheyWere) {
  constexpr double kT = 0.005;
  const BadModes& bad = GetParam();
  const auto drifting = [](int k) { return Modes({{20.0 + 0.5 * k, 0.05}}); };
  const auto row = [](int k) { return native::RowMajorMatrixXd::Constant(1, 2, 0.02 * k); };
  ImpulseShaper shaper(kT, std::nullopt, kAccrued);
  ImpulseShaper twin(kT, std::nullopt, kAccrued);
  SharedAxisShaperSession session(2, kT, std::nullopt, kAccrued);
  SharedAxisShaperSession session_twin(2, kT, std::nullopt, kAccrued);
  for (int k = 0; k < 40; ++k) {
    shaper.ShapeSample(0.02 * k, drifting(k));
    twin.ShapeSample(0.02 * k, drifting(k));
    session.ShapeTrajectory(row(k), {drifting(k)});
    session_twin.ShapeTrajectory(row(k), {drifting(k)});
  }
  ExpectNativeError([&] { shaper.ShapeSample(5.0, bad.modes); }, Refusal(bad, "frf_params"));
  ExpectNativeError([&] { shaper.FinalizeWithModes({bad.modes}); }, Refusal(bad, "frf_params"));
  ExpectNativeError([&] { session.ShapeTrajectory(row(250), {bad.modes}); }, Refusal(bad, "params_array"));
  EXPECT_EQ(shaper.diagnostics().tail_samples, 0);
  for (int k = 40; k < 80; ++k) {
    ASSERT_EQ(shaper.ShapeSample(0.02 * k, drifting(k)).position, twin.ShapeSample(0.02 * k, drifting(k)).position);
    ASSERT_EQ(session.ShapeTrajectory(row(k), {drifting(k)}).positions,
              session_twin.ShapeTrajectory(row(k), {drifting(k)}).positions);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, RefusedAccruedModes,
    ::testing::Values(BadModes{"nan_frequency", Modes({{std::nan(""), 0.05}}), "Natural frequency must be positive"},
                      BadModes{"infinite_frequency", Modes({{INFINITY, 0.05}}), "Natural frequency must be positive"},
                      BadModes{"zero_frequency", Modes({{0.0, 0.05}}), "Natural frequency must be positive"},
                      BadModes{"negative_frequency", Modes({{-20.0, 0.05}}), "Natural frequency must be positive"},
                      BadModes{"second_mode_damping", Modes({{20.0, 0.05}, {60.0, 1.0}}),
                               "Damping ratio must be between 0 and 1"},
                      BadModes{"nan_damping", Modes({{20.0, std::nan("")}}), "Damping ratio must be between 0 and 1"},
                      BadModes{"three_columns", native::RowMajorMatrixXd::Constant(1, 3, 0.5),
                               "% must have shape (m, 2)", true}),
    [](const ::testing::TestParamInfo<BadModes>& info) { return info.param.name; });

TEST(AccruedPhase, AFixedCapacityRefusesTapsThatReachBeyondIt) {
  constexpr double kT = 0.01;
  // 20 rad/s reaches 32 samples back; after faster modes the accrued taps
  // of a slow sample reach less far, and grow one sample at a time.
  ImpulseShaper shaper(kT, 33, kAccrued);
  for (int k = 0; k < 10; ++k) shaper.ShapeSample(1.0, Modes({{40.0, 0.05}}));
  shaper.ShapeSample(1.0, Modes({{20.0, 0.05}}));
  EXPECT_LT(shaper.delay_samples(), 33);
  ImpulseShaper small(kT, 20, kAccrued);
  small.ShapeSample(1.0, Modes({{40.0, 0.05}}));
  for (int k = 0; k < 8; ++k) small.ShapeSample(1.0, Modes({{20.0, 0.05}}));
  const std::int64_t delay = small.delay_samples();
  ExpectNativeError([&] { for (int k = 0; k < 40; ++k) small.ShapeSample(1.0, Modes({{20.0, 0.05}})); },
                    {ErrorCode::InvalidArgument,
                     "computed ZVD delay exceeds fixed shaper history capacity: 21 > 20 samples", "modal_parameters",
                     std::nullopt});
  EXPECT_GE(small.delay_samples(), delay);
  EXPECT_LE(small.delay_samples(), 20);
}

TEST(ImpulseTiming, TextsAndRefusals) {
  EXPECT_EQ(ToString(kInstantaneous), "instantaneous");
  EXPECT_EQ(ToString(kAccrued), "accrued_phase");
  EXPECT_EQ(ToString(static_cast<ImpulseTiming>(2)), "");
  EXPECT_EQ(ParseImpulseTiming("accrued_phase"), kAccrued);
  EXPECT_EQ(ParseImpulseTiming("instantaneous"), kInstantaneous);
  const vantrel::testing::ExpectedNativeError refused{
      ErrorCode::InvalidArgument, "impulse_timing must be 'instantaneous' or 'accrued_phase'", "impulse_timing",
      std::nullopt};
  ExpectNativeError([] { ParseImpulseTiming("ACCRUED_PHASE"); }, refused);
  ExpectNativeError([] { ParseImpulseTiming("accrued"); }, refused);
  ExpectNativeError([] { ImpulseShaper(0.01, std::nullopt, static_cast<ImpulseTiming>(7)); }, refused);
  ExpectNativeError([] { SharedAxisShaperSession(2, 0.01, std::nullopt, static_cast<ImpulseTiming>(-1)); }, refused);
  EXPECT_EQ(ImpulseShaper(0.01).impulse_timing(), kInstantaneous);
  EXPECT_EQ(SharedAxisShaperSession(1, 0.01, std::nullopt, kAccrued).impulse_timing(), kAccrued);
}

// Per axis, a shared session is an ImpulseShaper given the same modes,
// under the accrued phase too.
TEST(AccruedPhase, ASharedSessionShapesEachAxisAsItsOwnShaper) {
  constexpr double kT = 0.002;
  ImpulseShaper shaper(kT, std::nullopt, kAccrued);
  SharedAxisShaperSession session(3, kT, std::nullopt, kAccrued);
  std::vector<ModalParameterMatrix> modes;
  native::RowMajorMatrixXd rows(400, 3);
  for (Eigen::Index i = 0; i < rows.rows(); ++i) {
    const double u = static_cast<double>(i);
    modes.push_back(i % 97 < 40 ? Modes({{30.0, 0.05}, {90.0, 0.1}})
                                : Modes({{30.0 + 0.02 * u, 0.05}, {90.0 - 0.01 * u, 0.1}}));
    rows.row(i).setConstant(std::cos(0.01 * u));
  }
  const SharedAxisShapingResult shared = session.ShapeTrajectory(rows, modes);
  const ShapedSignal alone = shaper.ShapeTrajectory(rows.col(0), modes, true);
  for (Eigen::Index a = 0; a < 3; ++a) {
    EXPECT_EQ(Eigen::VectorXd(shared.positions.col(a)), alone.positions);
    EXPECT_EQ(Eigen::VectorXd(shared.accelerations.col(a)), alone.accelerations);
  }
  const SharedAxisShapingResult shared_tail = session.Finalize();
  const std::vector<ShapedSample> tail = shaper.Finalize();
  ASSERT_EQ(shared_tail.positions.rows(), static_cast<Eigen::Index>(tail.size()));
  for (std::size_t i = 0; i < tail.size(); ++i) {
    EXPECT_EQ(shared_tail.positions(static_cast<Eigen::Index>(i), 2), tail[i].position);
  }
  EXPECT_EQ(session.diagnostics().largest_delay_samples, shaper.diagnostics().largest_delay_samples);
}

}  // namespace
}  // namespace vantrel::control::runtime::testing
