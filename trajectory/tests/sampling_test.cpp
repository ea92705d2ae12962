#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "test_support.h"
#include "vantrel/util/timing/resampling.h"

namespace vantrel::util::timing {
namespace {

using testing::ExpectInvalidArgument;
using testing::ExpectNearScaled;
using testing::Rows;
using testing::Vec;
using Matrix = JointTrajectory::Matrix;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// p = t² on knots 0, 1, 2 with given velocities 2t and accelerations 2:
// positions interpolate linearly between knots (1.5 → 2.5), the given
// derivatives are linear in t and come back exact.
JointTrajectory Parabola() {
  return JointTrajectory(Rows({{0.0, 0.0}, {1.0, -1.0}, {4.0, -4.0}}), Rows({{0.0, 0.0}, {2.0, -2.0}, {4.0, -4.0}}),
                         Matrix::Constant(3, 2, 2.0), Vec({0.0, 1.0, 2.0}), std::nullopt, Matrix::Constant(3, 2, 7.0));
}

TEST(SampleTrajectoryAtTimes, InterpolatesPositionsAndOptionallyDerivatives) {
  const JointTrajectory with = SampleTrajectoryAtTimes(Parabola(), Vec({0.0, 0.25, 1.5, 2.0}), true);
  EXPECT_EQ(with.time, Vec({0.0, 0.25, 1.5, 2.0}));
  ExpectNearScaled(with.positions, Rows({{0.0, 0.0}, {0.25, -0.25}, {2.5, -2.5}, {4.0, -4.0}}), 1e-15, "positions");
  ExpectNearScaled(with.velocities(), Rows({{0.0, 0.0}, {0.5, -0.5}, {3.0, -3.0}, {4.0, -4.0}}), 1e-15, "velocities");
  EXPECT_EQ(with.accelerations(), Matrix::Constant(4, 2, 2.0));
  // Jerks are never carried: they are derived from the constant accelerations.
  ExpectNearScaled(with.jerks(), Matrix::Zero(4, 2), 1e-14, "jerks");

  // Without derivatives the result derives its own from the sampled
  // positions 0.5, 1, 2.5 (three-point rules with h = 0.5: 0, 2, 4), not
  // from the given velocities 1, 2, 3.
  const JointTrajectory without = SampleTrajectoryAtTimes(Parabola(), Vec({0.5, 1.0, 1.5}), false);
  ExpectNearScaled(without.velocities(), Rows({{0.0, 0.0}, {2.0, -2.0}, {4.0, -4.0}}), 1e-15, "derived");
}

TEST(SampleTrajectoryAtTimes, FillsTheSourceDerivativesWhenCarryingThem) {
  JointTrajectory source(Rows({{0.0}, {1.0}, {4.0}}), {}, {}, Vec({0.0, 1.0, 2.0}));
  const JointTrajectory sampled = SampleTrajectoryAtTimes(source, Vec({1.0}), true);
  EXPECT_EQ(sampled.velocities(), Rows({{2.0}}));
  // Derived in the source during the call, so later changes to its positions
  // no longer reach its velocities.
  source.positions.setZero();
  EXPECT_EQ(source.velocities(), Rows({{0.0}, {2.0}, {4.0}}));
}

TEST(SampleTrajectoryAtTimes, EmptyQueryReturnsACopy) {
  const JointTrajectory source = Parabola();
  const JointTrajectory copy = SampleTrajectoryAtTimes(source, Eigen::VectorXd(0), true);
  EXPECT_EQ(copy.positions, source.positions);
  EXPECT_EQ(copy.time, source.time);
  EXPECT_EQ(copy.jerks(), source.jerks());
}

TEST(SampleTrajectoryAtTimes, TheLastTimeGivesTheLastRow) {
  const JointTrajectory last = SampleTrajectoryAtTimes(Parabola(), Vec({2.0}), false);
  EXPECT_EQ(last.positions, Rows({{4.0, -4.0}}));
  EXPECT_EQ(last.time, Vec({2.0}));
}

struct RejectedQuery {
  std::string name;
  JointTrajectory source;
  Eigen::VectorXd query;
  std::string message;
};

class RejectedQueries : public ::testing::TestWithParam<RejectedQuery> {};

TEST_P(RejectedQueries, FailWithTheirMessage) {
  const RejectedQuery& c = GetParam();
  for (bool include_derivatives : {false, true}) {
    ExpectInvalidArgument([&] { SampleTrajectoryAtTimes(c.source, c.query, include_derivatives); }, c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Queries, RejectedQueries,
    ::testing::Values(
        RejectedQuery{"JustAfterTheEnd", Parabola(), Vec({1.0, 2.0 + 1e-12}),
                      "query_time_s must lie inside trajectory.time."},
        RejectedQuery{"BeforeTheStart", Parabola(), Vec({-1e-12, 1.0}), "query_time_s must lie inside trajectory.time."},
        RejectedQuery{"Repeated", Parabola(), Vec({0.5, 0.5}), "JointTrajectory.time must be strictly increasing."},
        RejectedQuery{"Decreasing", Parabola(), Vec({1.5, 0.5}), "JointTrajectory.time must be strictly increasing."},
        // NaN passes the range test and yields a NaN row, which the result's
        // own validation refuses: positions first where there are values to
        // interpolate, else the time.
        RejectedQuery{"NaN", Parabola(), Vec({0.5, kNaN}), "JointTrajectory.positions must contain only finite values."},
        RejectedQuery{"NaNOnOneSample", JointTrajectory(Rows({{1.0}}), {}, {}, Vec({0.0})), Vec({kNaN}),
                      "JointTrajectory.time must contain only finite values."},
        RejectedQuery{"NaNWithoutJoints", JointTrajectory(Matrix(2, 0), {}, {}, Vec({0.0, 1.0})), Vec({kNaN}),
                      "JointTrajectory.time must contain only finite values."}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::util::timing
