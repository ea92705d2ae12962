/*
 * Checks the taps that compute_multi_mode_impulse builds from rows of natural frequency and
 * damping ratio at a given sample time. Most tests go through the Impulse helper, which supplies
 * fresh vectors and checks the returned length. Expected values come from worked numbers, the
 * closed formula, a plain convolution or the single-mode method of ImpulseShaper. A parameterised
 * suite at the end pins the exact text of each refusal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/impulse_shaper.h"
#include "control/zvd_impulse.h"
#include "modal_matrix.h"

namespace control {
namespace {

using testing::Modes;

std::vector<double> Impulse(const Eigen::MatrixXd& params, double sample_time) {
  std::vector<double> impulse;
  std::vector<double> work;
  const int length = compute_multi_mode_impulse(params, impulse, work, sample_time);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns a vector.
  EXPECT_EQ(static_cast<std::size_t>(length), impulse.size());
  return impulse;
}

TEST(ZvdImpulse, OneModeMatchesTheWorkedExample) {
  // The damped half period is pi / (10 * sqrt(0.99)) = 0.3157 s, or 3.157 samples. The middle
  // amplitude 0.487742 is therefore split 0.843 to 0.157 over taps 3 and 4, and the last one, at
  // 6.315 samples, over taps 6 and 7.
  const std::vector<double> expected{0.334415, 0, 0, 0.410962, 0.076780, 0, 0.121851, 0.055992};
  const std::vector<double> taps = Impulse(Modes({{10.0, 0.1}}), 0.1);
  ASSERT_EQ(taps.size(), expected.size());
  for (std::size_t k = 0; k < taps.size(); ++k) {
    EXPECT_NEAR(taps[k], expected[k], 1e-6) << "tap " << k;
  }
}

TEST(ZvdImpulse, SingleModeIsBitForBitTheOneRowMultiMode) {
  const ImpulseShaper shaper(0.1);
  for (const auto& [w, z] : std::vector<std::pair<double, double>>{{10.0, 0.1}, {3.7, 0.02}, {55.0, 0.6}}) {
    const auto [single, delay] = shaper.compute_single_mode(w, z);
    const std::vector<double> multi = Impulse(Modes({{w, z}}), 0.1);
    ASSERT_EQ(static_cast<std::size_t>(single.size()), multi.size());
    EXPECT_EQ(delay, single.size() - 1);
    for (std::size_t k = 0; k < multi.size(); ++k) {
      // Exact equality on purpose: a tolerance would hide the two entry points drifting apart in
      // their arithmetic.
      EXPECT_EQ(single[static_cast<Eigen::Index>(k)], multi[k]);
    }
  }
}

TEST(ZvdImpulse, ModesConvolveInRowOrderAndDelaysAdd) {
  const std::vector<double> first = Impulse(Modes({{10.0, 0.1}}), 0.1);
  const std::vector<double> second = Impulse(Modes({{20.0, 0.05}}), 0.1);
  const std::vector<double> both = Impulse(Modes({{10.0, 0.1}, {20.0, 0.05}}), 0.1);
  EXPECT_EQ(second.size(), 5U);
  // Delays add, not lengths: 7 + 4 = 11 samples of delay, plus one tap, gives 12.
  ASSERT_EQ(both.size(), 12U);
  for (std::size_t n = 0; n < both.size(); ++n) {
    double expected = 0.0;
    for (std::size_t k = 0; k < first.size(); ++k) {
      // The indices are unsigned, so n >= k must be tested first; otherwise n - k would wrap
      // around.
      if (n >= k && n - k < second.size()) {
        expected += first[k] * second[n - k];
      }
    }
    EXPECT_NEAR(both[n], expected, 1e-15) << "tap " << n;
  }
}

TEST(ZvdImpulse, WholeSampleTimesPutTheWholeAmplitudeOnOneTap) {
  // A damped half period of exactly 5 samples.
  const double zeta = 0.1;
  const double natural_frequency_rad_s = M_PI / (5.0 * 0.01 * std::sqrt(1.0 - zeta * zeta));
  const std::vector<double> taps = Impulse(Modes({{natural_frequency_rad_s, zeta}}), 0.01);
  // The decay over one damped half period, about 0.729 here. The three amplitudes 1, 2k and k * k
  // divided by (1 + k)^2 add up to 1.
  const double k = std::exp(-zeta * M_PI / std::sqrt(1.0 - zeta * zeta));
  const double sum = (1.0 + k) * (1.0 + k);
  ASSERT_EQ(taps.size(), 11U);
  EXPECT_NEAR(taps[0], 1.0 / sum, 1e-12);
  EXPECT_NEAR(taps[5], 2.0 * k / sum, 1e-9);
  EXPECT_NEAR(taps[10], k * k / sum, 1e-9);
  double others = 0.0;
  for (std::size_t t : {1, 2, 3, 4, 6, 7, 8, 9}) {
    others += std::abs(taps[t]);
  }
  // Rounding in the half period may leave a sliver on a neighbouring tap, so the rest is bounded
  // rather than compared with zero.
  EXPECT_LT(others, 1e-9);
}

TEST(ZvdImpulse, WhatTheVectorsHeldBeforeDoesNotMatter) {
  // One vector starts longer than the 12 taps of the result and the other shorter, both with
  // nonzero values, so leftover size or content would show.
  std::vector<double> impulse(40, 7.0);
  std::vector<double> work(3, -2.0);
  const Eigen::MatrixXd params = Modes({{10.0, 0.1}, {20.0, 0.05}});
  const int length = compute_multi_mode_impulse(params, impulse, work, 0.1);
  EXPECT_EQ(length, 12);
  EXPECT_EQ(impulse, Impulse(params, 0.1));
}

struct BadModes {
  // Becomes the test name's suffix, so it must be unique and hold only letters and digits.
  std::string name;
  Eigen::MatrixXd params;
  double sample_time;
  std::string message;
};

class ZvdImpulseRefuses : public ::testing::TestWithParam<BadModes> {};

TEST_P(ZvdImpulseRefuses, WithTheArgumentsMessage) {
  std::vector<double> impulse;
  std::vector<double> work;
  // Caught by hand because the whole message is compared; an exception of another type escapes and
  // fails the test.
  try {
    compute_multi_mode_impulse(GetParam().params, impulse, work, GetParam().sample_time);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), GetParam().message);
  }
}

// Ordered comparisons with NaN are false, so a check written as x <= 0 would let it through.
const double kNaN = std::nan("");

// BothBadReportsFrequency fixes the order of the checks, frequency before damping. In
// DelaysSumBeyondInt each mode alone fits, at about 1.148e9 samples, but the two together reach
// about 2.296e9, over the limit of 2147483646. That limit is one below the largest 32-bit int,
// leaving room for the extra tap in the length.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZvdImpulseRefuses,
    ::testing::Values(
        BadModes{"ThreeColumns", Eigen::MatrixXd::Ones(1, 3), 0.1, "params_array must have exactly 2 columns. Expected shape (m, 2); got (1, 3)."},
        BadModes{"OneColumn", Eigen::MatrixXd::Ones(3, 1), 0.1, "params_array must have exactly 2 columns. Expected shape (m, 2); got (3, 1)."},
        BadModes{"NoRows", Eigen::MatrixXd(0, 2), 0.1, "params_array cannot be empty. Expected shape (m, 2) with m >= 1; got (0, 2)."},
        BadModes{"ZeroSampleTime", Modes({{10.0, 0.1}}), 0.0, "sample_time must be positive"},
        BadModes{"NaNSampleTime", Modes({{10.0, 0.1}}), kNaN, "sample_time must be positive"},
        BadModes{"ZeroFrequency", Modes({{0.0, 0.1}}), 0.1, "Natural frequency must be positive"},
        BadModes{"NegativeFrequency", Modes({{-3.0, 0.1}}), 0.1, "Natural frequency must be positive"},
        BadModes{"NaNFrequency", Modes({{kNaN, 0.1}}), 0.1, "Natural frequency must be positive"},
        BadModes{"UndampedMode", Modes({{10.0, 0.0}}), 0.1, "Damping ratio must be between 0 and 1"},
        BadModes{"CriticallyDamped", Modes({{10.0, 1.0}}), 0.1, "Damping ratio must be between 0 and 1"},
        BadModes{"NaNDamping", Modes({{10.0, kNaN}}), 0.1, "Damping ratio must be between 0 and 1"},
        BadModes{"BothBadReportsFrequency", Modes({{-1.0, 2.0}}), 0.1, "Natural frequency must be positive"},
        BadModes{"SecondRowBad", Modes({{10.0, 0.1}, {10.0, 1.5}}), 0.1, "Damping ratio must be between 0 and 1"},
        BadModes{"DelayBeyondInt", Modes({{1e-9, 0.1}}), 1e-3,
                 "params_array gives a ZVD delay longer than 2147483646 samples at this sample_time"},
        BadModes{"DelaysSumBeyondInt", Modes({{5.5e-3, 0.1}, {5.5e-3, 0.1}}), 1e-6,
                 "params_array gives a ZVD delay longer than 2147483646 samples at this sample_time"}),
    [](const ::testing::TestParamInfo<BadModes>& info) { return info.param.name; });

}  // namespace
}  // namespace control
