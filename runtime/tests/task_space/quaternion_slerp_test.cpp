#include "vantrel/control/runtime/quaternion_slerp.h"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <string>

#include "task_space_test_support.h"

namespace vantrel::control::runtime {
namespace {

using testing::DistanceUpToSign;
using testing::RzXyzw;

const Eigen::Vector4d kIdentity(0.0, 0.0, 0.0, 1.0);

class OppositeQuaternions : public ::testing::TestWithParam<double> {};

// q and −q are one rotation: every fraction stays on q, not on a full turn.
TEST_P(OppositeQuaternions, StayOnTheFirst) {
  const Eigen::Vector4d q = 3.0 * Eigen::Vector4d(0.1, -0.4, 0.2, 0.8);
  const Eigen::VectorXd result = SlerpQuaternionPair(q, -q, GetParam());
  EXPECT_LT((result - q.normalized()).cwiseAbs().maxCoeff(), 1e-15);
}

INSTANTIATE_TEST_SUITE_P(Fractions, OppositeQuaternions, ::testing::Values(0.0, 0.3, 0.5, 1.0, 2.5));

struct AngleCase {
  std::string name;
  double from_rad;
  double to_rad;
  double fraction;
  double expected_rad;
};

class RotationsAboutOneAxis : public ::testing::TestWithParam<AngleCase> {};

// About one axis the great circle is the angle itself: slerp is linear in the
// angle, beyond [0, 1] as well.
TEST_P(RotationsAboutOneAxis, InterpolateTheAngle) {
  const AngleCase& c = GetParam();
  const Eigen::VectorXd result = SlerpQuaternionPair(RzXyzw(c.from_rad), RzXyzw(c.to_rad), c.fraction);
  EXPECT_NEAR(result.norm(), 1.0, 1e-15);
  EXPECT_LT(DistanceUpToSign(result, RzXyzw(c.expected_rad)), 1e-15);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotationsAboutOneAxis,
    ::testing::Values(AngleCase{"QuarterTurnHalfway", 0.0, M_PI / 2, 0.5, M_PI / 4},
                      AngleCase{"Start", 0.3, 1.7, 0.0, 0.3}, AngleCase{"End", 0.3, 1.7, 1.0, 1.7},
                      AngleCase{"ExtrapolatesForward", 0.0, M_PI / 3, 1.5, M_PI / 2},
                      AngleCase{"ExtrapolatesBackward", 0.0, M_PI / 3, -0.5, -M_PI / 6},
                      // 340° apart one way is 20° the other way round.
                      AngleCase{"TakesTheShorterArc", 0.0, 340.0 * M_PI / 180, 0.5, -10.0 * M_PI / 180},
                      // Close enough for the linear blend, whose midpoint is exact.
                      AngleCase{"LinearBlendOfNearRotations", 0.2, 0.21, 0.5, 0.205}),
    [](const auto& info) { return info.param.name; });

TEST(SlerpQuaternionPair, FractionOneGivesTheSecondOnTheShorterArc) {
  const Eigen::Vector4d q1 = -RzXyzw(0.8);  // opposite hemisphere to the identity
  const Eigen::VectorXd result = SlerpQuaternionPair(kIdentity, 4.0 * q1, 1.0);
  EXPECT_LT((result + q1).cwiseAbs().maxCoeff(), 1e-15) << "q1 is negated, not kept";
}

TEST(SlerpQuaternionSequence, ClampsOutsideTheSamplesAndInterpolatesInside) {
  const Eigen::Vector3d sample_times(1.0, 2.0, 4.0);
  const native::RowMajorMatrixXd quaternions =
      testing::Rows<Eigen::Vector4d>({RzXyzw(0.0), 2.0 * RzXyzw(0.4), RzXyzw(1.2)});
  const Eigen::VectorXd queries = (Eigen::VectorXd(5) << -3.0, 1.5, 3.0, 4.0, 9.0).finished();
  const native::RowMajorMatrixXd result = SlerpQuaternionSequence(sample_times, quaternions, queries);
  ASSERT_EQ(result.rows(), 5);
  const double expected_rad[] = {0.0, 0.2, 0.8, 1.2, 1.2};
  for (Eigen::Index i = 0; i < 5; ++i) {
    EXPECT_LT(DistanceUpToSign(result.row(i).transpose(), RzXyzw(expected_rad[i])), 1e-15) << "query " << i;
  }
}

TEST(SlerpQuaternionSequence, ARunOfEqualTimesHandsOverAtItsLastSample) {
  const Eigen::Vector4d sample_times(0.0, 1.0, 1.0, 2.0);
  const native::RowMajorMatrixXd quaternions =
      testing::Rows<Eigen::Vector4d>({RzXyzw(0.0), RzXyzw(0.2), RzXyzw(1.0), RzXyzw(1.4)});
  const native::RowMajorMatrixXd result =
      SlerpQuaternionSequence(sample_times, quaternions, Eigen::Vector3d(0.5, 1.0, 1.5));
  EXPECT_LT(DistanceUpToSign(result.row(0).transpose(), RzXyzw(0.1)), 1e-15);
  EXPECT_LT(DistanceUpToSign(result.row(1).transpose(), RzXyzw(1.0)), 1e-15);
  EXPECT_LT(DistanceUpToSign(result.row(2).transpose(), RzXyzw(1.2)), 1e-15);
}

TEST(SlerpQuaternionSequence, OneSampleHoldsForEveryQueryAndNoQueryGivesNoRows) {
  const native::RowMajorMatrixXd single = testing::Rows<Eigen::Vector4d>({Eigen::Vector4d(0.0, 0.0, 3.0, 4.0)});
  const native::RowMajorMatrixXd held =
      SlerpQuaternionSequence(Eigen::VectorXd::Constant(1, 2.0), single, Eigen::Vector3d(-1.0, 2.0, 7.0));
  for (Eigen::Index i = 0; i < 3; ++i) EXPECT_EQ(held.row(i), Eigen::RowVector4d(0.0, 0.0, 0.6, 0.8));
  const native::RowMajorMatrixXd none = SlerpQuaternionSequence(Eigen::VectorXd::Constant(1, 2.0), single, {});
  EXPECT_EQ(none.rows(), 0);
  EXPECT_EQ(none.cols(), 4);
}

}  // namespace
}  // namespace vantrel::control::runtime
