// The purpose of the shaper, measured: a rest-to-rest move, shaped, leaves a
// lightly damped vibration mode nearly at rest, and keeps doing so when the
// mode's true frequency is off by 10 %.

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>

#include "shaping_test_support.h"
#include "vantrel/control/runtime/impulse_shaper.h"
#include "vantrel/testing/zoh_mode_simulation.h"

namespace vantrel::control::runtime::testing {
namespace {

constexpr double kT = 0.002;
constexpr double kModelFrequencyRadS = 2.0 * M_PI * 4.0;
constexpr double kDamping = 0.05;

// Amplitude of the mode's residual oscillation about the final command
// after `duration_s`.
double ResidualAmplitude(const Eigen::VectorXd& command, double frequency_rad_s, double duration_s) {
  return vantrel::testing::ResidualAmplitude(vantrel::testing::DiscretiseModeExactly(frequency_rad_s, kDamping, kT),
                                             command, duration_s);
}

// A fast 1 rad ramp over 50 ms, then rest.
Eigen::VectorXd RampMove() {
  Eigen::VectorXd u = Eigen::VectorXd::Ones(600);
  for (Eigen::Index i = 0; i < 25; ++i) u[i] = static_cast<double>(i) / 25.0;
  return u;
}

Eigen::VectorXd Shaped(const Eigen::VectorXd& command) {
  ImpulseShaper shaper(kT);
  return shaper.ShapeTrajectory(command, Modes({{kModelFrequencyRadS, kDamping}}), true).positions;
}

// The plain two-impulse ZV shaper of the same mode, built here only to show
// what the ZVD's third impulse buys.
Eigen::VectorXd ZvShaped(const Eigen::VectorXd& command) {
  const double root = std::sqrt(1.0 - kDamping * kDamping);
  const double k = std::exp(-kDamping * M_PI / root);
  const double half_period_samples = M_PI / (kModelFrequencyRadS * root) / kT;
  const auto whole = static_cast<Eigen::Index>(std::floor(half_period_samples));
  const double fraction = half_period_samples - static_cast<double>(whole);
  ZvdImpulse zv;
  zv.impulse = Eigen::VectorXd::Zero(whole + 2);
  zv.impulse[0] = 1.0 / (1.0 + k);
  zv.impulse[whole] += (1.0 - fraction) * k / (1.0 + k);
  zv.impulse[whole + 1] += fraction * k / (1.0 + k);
  zv.delay_samples = whole + 1;
  ImpulseShaper shaper(kT);
  Eigen::VectorXd shaped(command.size());
  for (Eigen::Index i = 0; i < command.size(); ++i) shaped[i] = shaper.ShapePreparedSample(command[i], zv).position;
  return shaped;
}

TEST(ResidualVibration, NominalModeIsLeftAtLeastFiftyTimesQuieter) {
  const Eigen::VectorXd move = RampMove();
  const double unshaped = ResidualAmplitude(move, kModelFrequencyRadS, 1.0);
  const double shaped = ResidualAmplitude(Shaped(move), kModelFrequencyRadS, 1.0);
  ASSERT_GT(unshaped, 0.05);  // the plain move does excite the mode
  EXPECT_LT(50.0 * shaped, unshaped) << "unshaped " << unshaped << ", shaped " << shaped;
}

class FrequencyError : public ::testing::TestWithParam<double> {};

// ZVD is flat around the modelled frequency: at ±10 % the residual stays
// below 5 % of the unshaped one, where a ZV shaper leaves more than 10 %.
TEST_P(FrequencyError, ZvdStaysQuietWhereZvDoesNot) {
  const double true_frequency_rad_s = kModelFrequencyRadS * GetParam();
  const Eigen::VectorXd move = RampMove();
  const double unshaped = ResidualAmplitude(move, true_frequency_rad_s, 1.0);
  const double zvd = ResidualAmplitude(Shaped(move), true_frequency_rad_s, 1.0);
  const double zv = ResidualAmplitude(ZvShaped(move), true_frequency_rad_s, 1.0);
  EXPECT_LT(zvd, 0.05 * unshaped) << "unshaped " << unshaped << ", ZVD " << zvd;
  EXPECT_GT(zv, 0.10 * unshaped) << "unshaped " << unshaped << ", ZV " << zv;
}

INSTANTIATE_TEST_SUITE_P(PlusMinusTenPercent, FrequencyError, ::testing::Values(0.9, 1.1));

}  // namespace
}  // namespace vantrel::control::runtime::testing
