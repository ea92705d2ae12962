/*
 * Pins exact results for well-formed input, where given times and positions pass through unchanged
 * and quaternions are rescaled, together with the one refusal that depends on the size of a count.
 */
#include "vantrel/control/runtime/task_space_command.h"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cstddef>
#include <limits>

#include "vantrel/testing/expect_error.h"

namespace vantrel::control::runtime {
namespace {

TEST(NormalizeTaskTimeVector, WithoutTimesCountsSamplePeriods) {
  const Eigen::VectorXd times = NormalizeTaskTimeVector(std::nullopt, 4, 0.01);
  ASSERT_EQ(times.size(), 4);
  // Exact equality needs each time to be the product i · 0.01; summing the period would drift by
  // rounding.
  for (Eigen::Index i = 0; i < 4; ++i) EXPECT_EQ(times[i], static_cast<double>(i) * 0.01);
  EXPECT_EQ(NormalizeTaskTimeVector(std::nullopt, 0, 0.01).size(), 0);
}

TEST(NormalizeTaskTimeVector, RefusesASampleCountNoVectorCanHold) {
  // 2^63 is one more than the largest signed 64-bit index, so a cast to Eigen::Index would turn
  // negative.
  for (const std::size_t samples : {std::size_t{1} << 63, std::numeric_limits<std::size_t>::max()}) {
    vantrel::testing::ExpectInvalidArgument([&] { NormalizeTaskTimeVector(std::nullopt, samples, 0.01); },
                                            "sample_count is too large for one time vector", "sample_count");
  }
}

TEST(NormalizeTaskTimeVector, GivenTimesMayRepeatASample) {
  const Eigen::Vector3d given(0.0, 0.0, 0.1);
  // The period of 0.5 must leave the given times alone.
  EXPECT_EQ(NormalizeTaskTimeVector(Eigen::VectorXd(given), 3, 0.5), given);
}

TEST(NormalizeTaskSpaceCommand, PositionOnlyCommandHasNoOrientations) {
  native::RowMajorMatrixXd command(2, 3);
  command << 0.1, 0.2, 0.3, -1.0, 0.0, 2.5;
  const TaskSpaceCommand normalized = NormalizeTaskSpaceCommand(command);
  EXPECT_EQ(normalized.positions_m, command);
  EXPECT_FALSE(normalized.orientations_xyzw.has_value());
}

TEST(NormalizeTaskSpaceCommand, OrientationsAreScaledToUnitNormWithTheirSignKept) {
  native::RowMajorMatrixXd command(2, 7);
  // The norms are 2 and 5, so the second quaternion becomes (0, −0.6, 0, −0.8); its negative w is
  // not flipped.
  command << 0.1, 0.2, 0.3, 0.0, 0.0, 0.0, 2.0,  //
      0.4, 0.5, 0.6, 0.0, -3.0, 0.0, -4.0;
  const TaskSpaceCommand normalized = NormalizeTaskSpaceCommand(command);
  EXPECT_EQ(normalized.positions_m, command.leftCols(3));
  ASSERT_TRUE(normalized.orientations_xyzw.has_value());
  EXPECT_EQ(normalized.orientations_xyzw->row(0), Eigen::RowVector4d(0.0, 0.0, 0.0, 1.0));
  EXPECT_EQ(normalized.orientations_xyzw->row(1), Eigen::RowVector4d(0.0, -0.6, 0.0, -0.8));
}

}  // namespace
}  // namespace vantrel::control::runtime
