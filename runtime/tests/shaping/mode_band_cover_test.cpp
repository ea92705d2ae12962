// Covering the bands an arm's modes span along a move with fixed ZVDs:
// every frequency of a band (widened by the margin) is left with a small
// share of its vibration by the convolved shaper, judged by the textbook
// residual of an impulse sequence, not by the shaper's own code; the ZVDs
// are no more, and no further apart, than the step allows; bad settings
// and modes are refused naming the argument.

#include "vantrel/control/runtime/mode_band_cover.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <vector>

#include "vantrel/native/error_types.h"
#include "vantrel/testing/zvd_residual.h"

namespace vantrel::control::runtime {
namespace {

constexpr double kPi = 3.14159265358979323846;

using testing::ZvdResidual;

ModalParameterMatrix Modes(std::vector<std::pair<double, double>> rows) {
  ModalParameterMatrix modes(static_cast<Eigen::Index>(rows.size()), 2);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    modes(static_cast<Eigen::Index>(r), 0) = rows[r].first;
    modes(static_cast<Eigen::Index>(r), 1) = rows[r].second;
  }
  return modes;
}

struct BandCase {
  const char* name;
  std::vector<ModalParameterMatrix> modes_at_poses;
  ModeBandCover cover;
  double max_residual;  ///< the worst share of vibration left anywhere in a widened band
};

class ModeBandCoverTest : public ::testing::TestWithParam<BandCase> {};

TEST_P(ModeBandCoverTest, EveryFrequencyOfEachWidenedBandIsLeftLittleVibrationByTheFewestZvds) {
  const BandCase& c = GetParam();
  const ModalParameterMatrix zvds = CoverModeBands(c.modes_at_poses, c.cover);
  const Eigen::Index ranks = c.modes_at_poses.front().rows();
  Eigen::Index row = 0;
  for (Eigen::Index r = 0; r < ranks; ++r) {
    double low = 1e300, high = 0.0, damping = 0.0;
    for (const ModalParameterMatrix& modes : c.modes_at_poses) {
      low = std::min(low, modes(r, 0));
      high = std::max(high, modes(r, 0));
      damping += modes(r, 1) / static_cast<double>(c.modes_at_poses.size());
    }
    low /= c.cover.band_margin;
    high *= c.cover.band_margin;
    // This rank's ZVDs (the cases' bands do not overlap): rising from the
    // band's low end to its high end.
    const Eigen::Index first = row;
    while (row < zvds.rows() && zvds(row, 0) <= high * (1.0 + 1e-9)) ++row;
    ASSERT_GT(row, first) << "rank " << r;
    const Eigen::Index count = row - first;
    EXPECT_NEAR(zvds(first, 0), low, 1e-9 * low) << "rank " << r;
    EXPECT_NEAR(zvds(row - 1, 0), high, 1e-9 * high) << "rank " << r;
    for (Eigen::Index i = first; i < row; ++i) {
      EXPECT_NEAR(zvds(i, 1), damping, 1e-12);
      if (i > first) {
        EXPECT_LE(zvds(i, 0) / zvds(i - 1, 0), c.cover.band_step * (1.0 + 1e-12));
      }
    }
    // One ZVD fewer could not span the band within the step.
    if (count > 2) {
      EXPECT_GT(std::pow(high / low, 1.0 / static_cast<double>(count - 2)), c.cover.band_step);
    }
    // The convolved shaper's residual is the product of its ZVDs'.
    for (int k = 0; k <= 200; ++k) {
      const double w = low * std::pow(high / low, k / 200.0);
      double residual = 1.0;
      for (Eigen::Index i = 0; i < zvds.rows(); ++i) residual *= ZvdResidual(w, damping, zvds(i, 0), zvds(i, 1));
      EXPECT_LT(residual, c.max_residual) << "rank " << r << " at " << w << " rad/s";
    }
  }
  EXPECT_EQ(row, zvds.rows());
}

INSTANTIATE_TEST_SUITE_P(
    Bands, ModeBandCoverTest,
    ::testing::Values(
        // A pose's modes alone: the margin's band, two ZVDs.
        BandCase{"one_pose", {Modes({{20.0, 0.03}, {60.0, 0.04}})}, ModeBandCover{}, 0.02},
        // Bands of 1.2 to 2 across three poses, crossing nothing.
        BandCase{"three_poses",
                 {Modes({{15.0, 0.03}, {40.0, 0.05}}), Modes({{18.0, 0.05}, {80.0, 0.03}}),
                  Modes({{16.0, 0.04}, {55.0, 0.04}})},
                 ModeBandCover{},
                 0.02},
        // No margin, a single frequency: one ZVD, exact there.
        BandCase{"single_frequency", {Modes({{30.0, 0.02}}), Modes({{30.0, 0.02}})}, ModeBandCover{2, 1.25, 1.0},
                 1e-9},
        // A coarse step leaves more, a fine one less.
        BandCase{"coarse_step", {Modes({{10.0, 0.03}}), Modes({{30.0, 0.03}})}, ModeBandCover{9, 1.6, 1.0}, 0.15},
        BandCase{"fine_step", {Modes({{10.0, 0.03}}), Modes({{30.0, 0.03}})}, ModeBandCover{9, 1.1, 1.0}, 0.002}),
    [](const ::testing::TestParamInfo<BandCase>& info) { return std::string(info.param.name); });

TEST(ModeBandCoverTest, TheDelayIsTheSumOfTheZvdsLengths) {
  const ModalParameterMatrix modes = Modes({{2.0 * kPi, 0.0}, {4.0 * kPi, 0.6}});
  EXPECT_NEAR(ZvdDelayS(modes), 1.0 + 0.5 / 0.8, 1e-12);
}

TEST(ModeBandCoverTest, TheRowsRunEvenlyFromTheFirstToTheLastEachOnce) {
  EXPECT_EQ(ModeBandRows(101, 5), (std::vector<Eigen::Index>{0, 25, 50, 75, 100}));
  EXPECT_EQ(ModeBandRows(3, 9), (std::vector<Eigen::Index>{0, 1, 2}));
  EXPECT_EQ(ModeBandRows(1, 2), (std::vector<Eigen::Index>{0}));
}

struct CoverRefusal {
  const char* name;
  std::vector<ModalParameterMatrix> modes_at_poses;
  ModeBandCover cover;
  const char* field;
};

class ModeBandCoverRefusalTest : public ::testing::TestWithParam<CoverRefusal> {};

TEST_P(ModeBandCoverRefusalTest, IsRefusedNamingTheArgument) {
  const CoverRefusal& c = GetParam();
  try {
    CoverModeBands(c.modes_at_poses, c.cover);
    ADD_FAILURE() << "expected a refusal naming " << c.field;
  } catch (const native::InvalidArgumentError& error) {
    EXPECT_EQ(error.field, std::string(c.field)) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ModeBandCoverRefusalTest,
    ::testing::Values(CoverRefusal{"no_pose", {}, ModeBandCover{}, "modes_at_poses"},
                      CoverRefusal{"ranks_differ", {Modes({{10.0, 0.03}}), Modes({{10.0, 0.03}, {20.0, 0.03}})},
                                   ModeBandCover{}, "modes_at_poses"},
                      CoverRefusal{"frequency_zero", {Modes({{0.0, 0.03}})}, ModeBandCover{}, "modes_at_poses"},
                      CoverRefusal{"damping_one", {Modes({{10.0, 1.0}})}, ModeBandCover{}, "modes_at_poses"},
                      CoverRefusal{"one_pose_asked", {Modes({{10.0, 0.03}})}, ModeBandCover{1, 1.25, 1.1},
                                   "along_move_poses"},
                      CoverRefusal{"step_of_one", {Modes({{10.0, 0.03}})}, ModeBandCover{9, 1.0, 1.1},
                                   "along_move_band_step"},
                      CoverRefusal{"margin_below_one", {Modes({{10.0, 0.03}})}, ModeBandCover{9, 1.25, 0.9},
                                   "along_move_band_margin"}),
    [](const ::testing::TestParamInfo<CoverRefusal>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::control::runtime
