#include "vantrel/control/runtime/zvd_impulse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "shaping_test_support.h"
#include "vantrel/control/runtime/impulse_shaper.h"

namespace vantrel::control::runtime::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// --- Against the textbook shaper -------------------------------------------

struct OnGridCase {
  double natural_frequency_rad_s;
  double damping_ratio;
  int half_period_samples;  // a power of two, so that T = (π/ω_d)/m is exact
};

class ImpulseOnSampleGrid : public ::testing::TestWithParam<OnGridCase> {};

// When the impulse times fall on samples, the build must be exactly the
// textbook ZVD shaper: three taps at 0, π/ω_d and 2π/ω_d.
TEST_P(ImpulseOnSampleGrid, EqualsTheTextbookShaper) {
  const OnGridCase& c = GetParam();
  const TextbookZvd textbook = TextbookZvdOf(c.natural_frequency_rad_s, c.damping_ratio);
  const double sample_time_s = (M_PI / textbook.damped_frequency_rad_s) / c.half_period_samples;

  const ImpulseShaper shaper(sample_time_s);
  const ZvdImpulse built = shaper.ComputeZvdShaper(Modes({{c.natural_frequency_rad_s, c.damping_ratio}}));

  const int m = c.half_period_samples;
  ASSERT_EQ(built.impulse.size(), 2 * m + 1);
  EXPECT_EQ(built.delay_samples, 2 * m);
  int nonzero = 0;
  for (Eigen::Index k = 0; k < built.impulse.size(); ++k) nonzero += built.impulse[k] != 0.0 ? 1 : 0;
  EXPECT_EQ(nonzero, 3);
  EXPECT_NEAR(built.impulse[0], textbook.amplitudes[0], 1e-15);
  EXPECT_NEAR(built.impulse[m], textbook.amplitudes[1], 1e-15);
  EXPECT_NEAR(built.impulse[2 * m], textbook.amplitudes[2], 1e-15);
}

INSTANTIATE_TEST_SUITE_P(Modes, ImpulseOnSampleGrid,
                         ::testing::Values(OnGridCase{20.0, 0.05, 16}, OnGridCase{2.0 * M_PI * 3.0, 0.02, 64},
                                           OnGridCase{150.0, 0.3, 4}, OnGridCase{40.0, 0.7, 1},
                                           OnGridCase{9.0, 0.95, 8}));

// Between samples each impulse is split linearly over its two neighbours.
TEST(ZvdImpulse, OffGridImpulsesAreSplitBetweenNeighbouringSamples) {
  const ImpulseShaper shaper(0.01);
  const ZvdImpulse built = shaper.ComputeZvdShaper(Modes({{20.0, 0.05}}));

  ASSERT_EQ(built.impulse.size(), 33);
  EXPECT_EQ(built.delay_samples, 32);
  const std::vector<std::pair<int, double>> taps = {
      {0, 0.290778}, {15, 0.135344}, {16, 0.361577}, {31, 0.115647}, {32, 0.096655}};
  Eigen::VectorXd expected = Eigen::VectorXd::Zero(33);
  for (const auto& [index, weight] : taps) expected[index] = weight;
  EXPECT_LT((built.impulse - expected).cwiseAbs().maxCoeff(), 1e-6);

  // The same numbers from the textbook amplitudes and times.
  const TextbookZvd textbook = TextbookZvdOf(20.0, 0.05);
  const double s1 = M_PI / textbook.damped_frequency_rad_s / 0.01;
  const double s2 = 2.0 * s1;
  EXPECT_NEAR(built.impulse[15], (1.0 - (s1 - 15.0)) * textbook.amplitudes[1], 1e-14);
  EXPECT_NEAR(built.impulse[16], (s1 - 15.0) * textbook.amplitudes[1], 1e-14);
  EXPECT_NEAR(built.impulse[31], (1.0 - (s2 - 31.0)) * textbook.amplitudes[2], 1e-14);
  EXPECT_NEAR(built.impulse[32], (s2 - 31.0) * textbook.amplitudes[2], 1e-14);
  EXPECT_NEAR(built.impulse.sum(), 1.0, 1e-15);
}

// A half period shorter than one sample puts part of the middle impulse on
// tap 0, where it adds to the first.
TEST(ZvdImpulse, SubSampleHalfPeriodAddsToTheFirstTap) {
  const double sample_time_s = 0.01;
  const TextbookZvd textbook = TextbookZvdOf(500.0, 0.1);
  const double s1 = M_PI / textbook.damped_frequency_rad_s / sample_time_s;
  ASSERT_LT(s1, 1.0);
  const ZvdImpulse built = ImpulseShaper(sample_time_s).ComputeZvdShaper(Modes({{500.0, 0.1}}));
  EXPECT_EQ(built.delay_samples, 2);
  EXPECT_NEAR(built.impulse[0], textbook.amplitudes[0] + (1.0 - s1) * textbook.amplitudes[1], 1e-14);
  EXPECT_NEAR(built.impulse.sum(), 1.0, 1e-15);
}

// Several modes are shaped one after another: the impulse is the convolution
// of the per-mode impulses and the delays add, whatever the row order.
TEST(ZvdImpulse, ModesConvolveAndTheirDelaysAdd) {
  const ImpulseShaper shaper(0.01);
  const Eigen::VectorXd first = shaper.ComputeZvdShaper(Modes({{20.0, 0.05}})).impulse;
  const Eigen::VectorXd second = shaper.ComputeZvdShaper(Modes({{60.0, 0.2}})).impulse;

  const ZvdImpulse both = shaper.ComputeZvdShaper(Modes({{20.0, 0.05}, {60.0, 0.2}}));
  const ZvdImpulse swapped = shaper.ComputeZvdShaper(Modes({{60.0, 0.2}, {20.0, 0.05}}));

  EXPECT_EQ(both.delay_samples, 43);
  EXPECT_EQ(both.delay_samples, (first.size() - 1) + (second.size() - 1));
  const Eigen::VectorXd reference = ConvolveTaps(first, second);
  ASSERT_EQ(both.impulse.size(), reference.size());
  ASSERT_EQ(swapped.impulse.size(), reference.size());
  EXPECT_LT((both.impulse - reference).cwiseAbs().maxCoeff(), 1e-15);
  EXPECT_LT((swapped.impulse - reference).cwiseAbs().maxCoeff(), 1e-15);
  EXPECT_NEAR(both.impulse.sum(), 1.0, 1e-14);
  EXPECT_GE(both.impulse.minCoeff(), 0.0);
}

// The mode-by-mode convolution in the order the build promises: each mode's
// taps in ascending position, and for each the running impulse's entries in
// ascending position, every sum starting at +0.0. Modes here keep their taps
// on distinct samples, so each mode's dense impulse holds its taps unsummed.
Eigen::VectorXd DenseCascade(const ModalParameterMatrix& modes, double sample_time_s) {
  Eigen::VectorXd running = Eigen::VectorXd::Ones(1);
  for (Eigen::Index row = 0; row < modes.rows(); ++row) {
    const Eigen::VectorXd mode = BuildZvdImpulse(modes.middleRows(row, 1), "modes", sample_time_s);
    Eigen::VectorXd next = Eigen::VectorXd::Zero(running.size() + mode.size() - 1);
    for (Eigen::Index k = 0; k < mode.size(); ++k) {
      if (mode[k] == 0.0) continue;
      for (Eigen::Index i = 0; i < running.size(); ++i) {
        if (running[i] != 0.0) next[k + i] += running[i] * mode[k];
      }
    }
    running = next;
  }
  return running;
}

// A band cover's many modes whose taps land on the same samples over and over
// (a repeated mode; frequencies a few percent apart): a build
// that sums one sample's contributions in another order, drops one, or stops
// before the last tap differs here in the last bit.
struct CascadeCase {
  const char* label;
  ModalParameterMatrix modes;
};

class LongCascade : public ::testing::TestWithParam<CascadeCase> {};

TEST_P(LongCascade, EqualsTheDenseConvolutionBitForBit) {
  const double sample_time_s = 0.001;
  const ModalParameterMatrix& modes = GetParam().modes;
  const Eigen::VectorXd built = BuildZvdImpulse(modes, "modes", sample_time_s);
  const Eigen::VectorXd dense = DenseCascade(modes, sample_time_s);
  ASSERT_EQ(built.size(), dense.size());
  for (Eigen::Index k = 0; k < built.size(); ++k) ASSERT_EQ(built[k], dense[k]) << "tap " << k;
  EXPECT_NEAR(built.sum(), 1.0, 1e-12);
}

ModalParameterMatrix BandCover(int count, double lowest_hz, double ratio, double damping_ratio) {
  ModalParameterMatrix modes(count, 2);
  for (int row = 0; row < count; ++row) {
    modes(row, 0) = 2.0 * M_PI * lowest_hz * std::pow(ratio, row);
    modes(row, 1) = damping_ratio;
  }
  return modes;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LongCascade,
    ::testing::Values(CascadeCase{"SixteenBandsAcrossAMove", BandCover(16, 2.0, 1.25, 0.04)},
                      CascadeCase{"OneModeRepeated", BandCover(6, 5.0, 1.0, 0.02)},
                      CascadeCase{"CloseModes", BandCover(12, 8.0, 1.02, 0.1)}),
    [](const ::testing::TestParamInfo<CascadeCase>& info) { return std::string(info.param.label); });

TEST(ZvdImpulse, ComputeZvdShaperIgnoresTheCapacityAndChangesNothing) {
  ImpulseShaper shaper(0.01, 10);
  shaper.ShapeSample(0.5, Modes({{150.0, 0.1}}));
  const ImpulseShaperDiagnostics before = shaper.diagnostics();

  const ZvdImpulse long_impulse = shaper.ComputeZvdShaper(Modes({{20.0, 0.05}}));

  EXPECT_EQ(long_impulse.delay_samples, 32);
  const ImpulseShaperDiagnostics after = shaper.diagnostics();
  EXPECT_EQ(after.impulse_computations, before.impulse_computations);
  EXPECT_EQ(after.impulse_computation_time_s, before.impulse_computation_time_s);
  EXPECT_EQ(shaper.delay_samples(), 5);
}

// --- Refused modal parameters ---------------------------------------------

struct RefusedCase {
  const char* label;
  ModalParameterMatrix params;
  double sample_time_s;
  ExpectedNativeError error;
};

class RefusedModalParameters : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedModalParameters, NameTheArgument) {
  const RefusedCase& c = GetParam();
  ExpectNativeError([&] { BuildZvdImpulse(c.params, "frf_params", c.sample_time_s); }, c.error);
}

const ExpectedNativeError kShape{native::ErrorCode::InvalidShape, "frf_params must have shape (m, 2)", "frf_params",
                                 {}};
const ExpectedNativeError kEmpty{native::ErrorCode::InvalidArgument, "frf_params cannot be empty", "frf_params", {}};
const ExpectedNativeError kFrequency{native::ErrorCode::InvalidArgument, "Natural frequency must be positive",
                                     "modal_parameters", {}};
const ExpectedNativeError kDamping{native::ErrorCode::InvalidArgument, "Damping ratio must be between 0 and 1",
                                   "modal_parameters", {}};
const ExpectedNativeError kTooSlow{
    native::ErrorCode::InvalidArgument,
    "Natural frequency is too low for the sample time: the ZVD delay cannot be represented", "modal_parameters", {}};

ModalParameterMatrix Columns(int columns, double value) { return ModalParameterMatrix::Constant(1, columns, value); }

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedModalParameters,
    ::testing::Values(
        // The shape is checked before any value: NaNs in a 3-column matrix.
        RefusedCase{"ThreeColumns", Columns(3, kNaN), 0.01, kShape},
        RefusedCase{"OneColumn", Columns(1, 20.0), 0.01, kShape},
        RefusedCase{"NoRows", ModalParameterMatrix(0, 2), 0.01, kEmpty},
        RefusedCase{"ZeroFrequency", Modes({{0.0, 0.1}}), 0.01, kFrequency},
        RefusedCase{"NegativeFrequency", Modes({{-20.0, 0.1}}), 0.01, kFrequency},
        RefusedCase{"NaNFrequency", Modes({{kNaN, 0.1}}), 0.01, kFrequency},
        RefusedCase{"InfiniteFrequency", Modes({{kInf, 0.1}}), 0.01, kFrequency},
        RefusedCase{"ZeroDamping", Modes({{20.0, 0.0}}), 0.01, kDamping},
        RefusedCase{"UnitDamping", Modes({{20.0, 1.0}}), 0.01, kDamping},
        RefusedCase{"NaNDamping", Modes({{20.0, kNaN}}), 0.01, kDamping},
        // Frequency before damping within a row; rows in order.
        RefusedCase{"BothBad", Modes({{-1.0, 2.0}}), 0.01, kFrequency},
        RefusedCase{"SecondRowBad", Modes({{20.0, 0.05}, {20.0, 1.5}}), 0.01, kDamping},
        // A mode slower than any addressable delay must be refused before
        // its impulse time is converted to an integer index.
        RefusedCase{"FrequencyTooLow", Modes({{1e-300, 0.05}}), 0.01, kTooSlow},
        RefusedCase{"SampleTimeTooShort", Modes({{20.0, 0.05}}), 1e-300, kTooSlow},
        RefusedCase{"DampedFrequencyUnderflows", Modes({{4e-323, 0.5}}), 1.0, kTooSlow}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.label; });

}  // namespace
}  // namespace vantrel::control::runtime::testing
