/*
 * Covers what a JointTrajectory accepts at construction and how it supplies derivatives that were
 * not given. Construction takes sample times or derives them from a period, and refuses bad input
 * with a message for the first broken rule. Velocities, accelerations and jerks are computed on
 * first use, each from the one before it, and then kept. The value tests use cases with known
 * answers: quadratics, hand-worked quotients and numpy reference data. The last three tests fix
 * how kept values behave when the public positions change or the record is copied.
 */
#include "vantrel/util/timing/joint_trajectory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "test_support.h"

namespace vantrel::util::timing {
namespace {

using testing::ExpectInvalidArgument;
using testing::ExpectNearScaled;
using testing::Rows;
using testing::Vec;
using Matrix = JointTrajectory::Matrix;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct RejectedTrajectory {
  std::string name;
  // Deferred, because the constructor throws and must do so inside the test body.
  std::function<JointTrajectory()> make;
  std::string message;
};

class RejectedTrajectories : public ::testing::TestWithParam<RejectedTrajectory> {};

TEST_P(RejectedTrajectories, FailWithTheFirstBrokenRule) {
  ExpectInvalidArgument([&] { GetParam().make(); }, GetParam().message);
}

// Valid positions for the rows whose fault lies in the times, the period or a derivative.
const Matrix kTwoByTwo = Rows({{0.0, 1.0}, {2.0, 3.0}});

// Rows with two faults fix the order of the checks: positions are checked for finiteness before a
// missing time is noticed, and the velocity shape before acceleration values. DtOverflowsTheTimes
// has a finite, positive period, but its third sample would fall at 2 * 1e308, beyond the largest
// double.
INSTANTIATE_TEST_SUITE_P(
    Construction, RejectedTrajectories,
    ::testing::Values(
        RejectedTrajectory{"NoSample", [] { return JointTrajectory(Matrix(0, 2), {}, {}, Eigen::VectorXd(0)); },
                           "JointTrajectory requires at least 1 sample to support velocity and acceleration "
                           "evaluation, got 0."},
        RejectedTrajectory{"NaNPosition",
                           [] { return JointTrajectory(Rows({{0.0, kNaN}, {1.0, 1.0}}), {}, {}, Vec({0, 1})); },
                           "JointTrajectory.positions must contain only finite values."},
        RejectedTrajectory{"NaNPositionBeforeMissingTime",
                           [] { return JointTrajectory(Rows({{kInf}})); },
                           "JointTrajectory.positions must contain only finite values."},
        RejectedTrajectory{"TimeLength", [] { return JointTrajectory(kTwoByTwo, {}, {}, Vec({0, 1, 2})); },
                           "JointTrajectory.positions must align with JointTrajectory.time."},
        RejectedTrajectory{"TimeNaN", [] { return JointTrajectory(kTwoByTwo, {}, {}, Vec({0, kNaN})); },
                           "JointTrajectory.time must contain only finite values."},
        RejectedTrajectory{"TimeRepeated",
                           [] { return JointTrajectory(Rows({{0}, {1}, {2}}), {}, {}, Vec({0, 1, 1})); },
                           "JointTrajectory.time must be strictly increasing."},
        RejectedTrajectory{"TimeDecreasing",
                           [] { return JointTrajectory(Rows({{0}, {1}, {2}}), {}, {}, Vec({0, 2, 1})); },
                           "JointTrajectory.time must be strictly increasing."},
        RejectedTrajectory{"NeitherTimeNorDt", [] { return JointTrajectory(kTwoByTwo); },
                           "Either `time` or `dt` must be provided."},
        RejectedTrajectory{"DtZero", [] { return JointTrajectory(kTwoByTwo, {}, {}, {}, 0.0); },
                           "JointTrajectory.dt must be finite and positive."},
        RejectedTrajectory{"DtNegative", [] { return JointTrajectory(kTwoByTwo, {}, {}, {}, -0.01); },
                           "JointTrajectory.dt must be finite and positive."},
        RejectedTrajectory{"DtNaN", [] { return JointTrajectory(kTwoByTwo, {}, {}, {}, kNaN); },
                           "JointTrajectory.dt must be finite and positive."},
        // (N − 1)·dt overflows: the record would otherwise hold an infinite time.
        RejectedTrajectory{"DtOverflowsTheTimes",
                           [] { return JointTrajectory(Rows({{0}, {1}, {2}}), {}, {}, {}, 1e308); },
                           "JointTrajectory.dt is too large for the sample count: sample times must stay finite."},
        RejectedTrajectory{"VelocityShape",
                           [] { return JointTrajectory(kTwoByTwo, Rows({{1, 2, 3}, {4, 5, 6}}), {}, Vec({0, 1})); },
                           "JointTrajectory.velocities must match JointTrajectory.positions shape."},
        RejectedTrajectory{"AccelerationRows",
                           [] { return JointTrajectory(kTwoByTwo, {}, Rows({{1, 2}}), Vec({0, 1})); },
                           "JointTrajectory.accelerations must match JointTrajectory.positions shape."},
        RejectedTrajectory{"JerkNaN",
                           [] {
                             // The arguments run positions, velocities, accelerations, time, dt,
                             // jerks, so the empty braces before the jerks stand for an absent
                             // period.
                             return JointTrajectory(kTwoByTwo, {}, {}, Vec({0, 1}), {}, Rows({{0, 0}, {kNaN, 0}}));
                           },
                           "JointTrajectory.jerks must contain only finite values."},
        RejectedTrajectory{"VelocityShapeBeforeAccelerationNaN",
                           [] {
                             // One velocity row for two samples and a NaN acceleration: the shape
                             // is reported first.
                             return JointTrajectory(kTwoByTwo, Rows({{0, 0}}), Rows({{kNaN, 0}, {0, 0}}), Vec({0, 1}));
                           },
                           "JointTrajectory.velocities must match JointTrajectory.positions shape."}),
    [](const auto& info) { return info.param.name; });

TEST(JointTrajectory, APeriodFillsTimesFromZero) {
  // Times are i * 0.25 from zero, exact in binary.
  const JointTrajectory t(Rows({{1}, {2}, {3}, {4}}), {}, {}, {}, 0.25);
  EXPECT_EQ(t.time, Vec({0.0, 0.25, 0.5, 0.75}));
}

TEST(JointTrajectory, GivenTimesWinAndTheIgnoredPeriodIsNotValidated) {
  // A period of -1.0 would be refused on its own, but it is not looked at once times are given.
  const JointTrajectory t(kTwoByTwo, {}, {}, Vec({3.0, 4.5}), -1.0);
  EXPECT_EQ(t.time, Vec({3.0, 4.5}));
}

// A lone sample has no neighbour to difference with, so its derivatives are defined as zero and
// not refused.
TEST(JointTrajectory, OneSampleAcceptsAnyFiniteTimeAndHasZeroDerivatives) {
  const JointTrajectory given_time(Rows({{1.0, -2.0, 3.0}}), {}, {}, Vec({-42.5}));
  EXPECT_EQ(given_time.time, Vec({-42.5}));
  // With a period in place of times, the only sample falls at zero.
  const JointTrajectory from_period(Rows({{1.0, -2.0, 3.0}}), {}, {}, {}, 0.01);
  EXPECT_EQ(from_period.time, Vec({0.0}));
  for (const Matrix* m : {&from_period.velocities(), &from_period.accelerations(), &from_period.jerks()}) {
    EXPECT_EQ(*m, Matrix::Zero(1, 3));
  }
}

TEST(JointTrajectory, TwoSamplesGiveTheDifferenceQuotientOnBothRows) {
  // The step is 0.25 s, so the quotients are (2 - 1) / 0.25 = 4 and (1 - 4) / 0.25 = -12. Equal
  // velocities on both rows then give zero acceleration.
  const JointTrajectory t(Rows({{1.0, 4.0}, {2.0, 1.0}}), {}, {}, Vec({0.5, 0.75}));
  EXPECT_EQ(t.velocities(), Rows({{4.0, -12.0}, {4.0, -12.0}}));
  EXPECT_EQ(t.accelerations(), Matrix::Zero(2, 2));
}

// The result keeps one row per sample even with no columns to fill.
TEST(JointTrajectory, ZeroJointsAreAccepted) {
  const JointTrajectory t(Matrix(3, 0), {}, {}, Vec({0, 1, 2}));
  EXPECT_EQ(t.jerks().rows(), 3);
  EXPECT_EQ(t.jerks().cols(), 0);
}

// The three-point rules are exact for quadratics, also at the one-sided ends
// and on a strongly uneven grid: p = c0 + c1·t + c2·t² has p' = c1 + 2·c2·t,
// p'' = 2·c2 and p''' = 0.
TEST(JointTrajectory, DerivativesOfAQuadraticAreExactOnAnUnevenGrid) {
  // Three samples are the fewest that a three-point rule can use. The second grid has steps from
  // 0.01 to 1.47, so a rule that assumed equal spacing would fail.
  for (const Eigen::VectorXd& time : {Vec({0.0, 0.1, 0.35}), Vec({-1.0, -0.9, -0.4, 0.02, 0.03, 1.5})}) {
    const Eigen::Vector2d c0(0.3, -1.0), c1(2.0, 0.5), c2(-1.5, 4.0);
    Matrix positions(time.size(), 2), velocities(time.size(), 2);
    for (Eigen::Index i = 0; i < time.size(); ++i) {
      const double t = time[i];
      positions.row(i) = (c0 + c1 * t + c2 * t * t).transpose();
      velocities.row(i) = (c1 + 2.0 * c2 * t).transpose();
    }
    const JointTrajectory trajectory(positions, {}, {}, time);
    // The tolerance loosens by a factor of 100 per derivative, because each differentiation
    // divides the rounding error of the previous one by the small steps again.
    ExpectNearScaled(trajectory.velocities(), velocities, 1e-12, "velocities");
    ExpectNearScaled(trajectory.accelerations(), (2.0 * c2).transpose().replicate(time.size(), 1), 1e-10,
                     "accelerations");
    ExpectNearScaled(trajectory.jerks(), Matrix::Zero(time.size(), 2), 1e-8, "jerks");
  }
}

// numpy.gradient(edge_order=2) applies the same second-order rules; each
// derivative differentiates the previous one.
TEST(JointTrajectory, DerivativesMatchNumpyGradient) {
  // The reference file holds positions and times along with the expected derivatives, so no numpy
  // is needed when the test runs.
  for (const auto& c : testing::TrajectoryReference().at("gradient_cases")) {
    SCOPED_TRACE(c.at("name").get<std::string>());
    // No derivatives are passed in, so the three comparisons below exercise the whole chain from
    // positions to jerks.
    const JointTrajectory t(testing::MatrixFromJson(c.at("positions")), {}, {}, testing::VectorFromJson(c.at("time")));
    ExpectNearScaled(t.velocities(), testing::MatrixFromJson(c.at("velocities")), 1e-12, "velocities");
    ExpectNearScaled(t.accelerations(), testing::MatrixFromJson(c.at("accelerations")), 1e-12, "accelerations");
    ExpectNearScaled(t.jerks(), testing::MatrixFromJson(c.at("jerks")), 1e-12, "jerks");
  }
}

TEST(JointTrajectory, GivenVelocitiesAreKeptAndDifferentiated) {
  // Positions that stand still with velocities that grow linearly: the
  // accelerations must come from the velocities, not from the positions.
  const Matrix velocities = Rows({{0.0}, {1.0}, {3.0}, {4.0}});
  // The velocity quotients are 1 / 0.5, 2 / 1 and 1 / 0.5, all equal to 2, so the acceleration is
  // 2 on each row, the ends included.
  const JointTrajectory t(Matrix::Zero(4, 1), velocities, {}, Vec({0.0, 0.5, 1.5, 2.0}));
  EXPECT_EQ(t.velocities(), velocities);
  ExpectNearScaled(t.accelerations(), Matrix::Constant(4, 1, 2.0), 1e-12, "accelerations");
}

TEST(JointTrajectory, DerivativesAreDerivedOnceAndKept) {
  JointTrajectory t(Rows({{0.0}, {1.0}, {4.0}}), {}, {}, Vec({0, 1, 2}));
  // A reference to the kept matrix, while the next line copies its values. The pair lets the test
  // check both that the storage stays the same and that its contents do.
  const Matrix& first = t.velocities();
  const Matrix before = first;
  // Public positions changed after the first use do not change the kept value.
  t.positions.setZero();
  // Equal addresses show that the second call hands back the kept matrix.
  EXPECT_EQ(&t.velocities(), &first);
  EXPECT_EQ(t.velocities(), before);
}

TEST(JointTrajectory, CopyCarriesDerivedValuesAsGivenOnes) {
  JointTrajectory original(Rows({{0.0}, {1.0}, {4.0}}), {}, {}, Vec({0, 1, 2}));
  // This call must come before the positions are zeroed: it is what makes the original derive and
  // keep its velocities, and the copy is then expected to carry them.
  const Matrix derived = original.velocities();
  original.positions.setZero();
  const JointTrajectory copy = original.Copy();
  EXPECT_EQ(copy.positions, Matrix::Zero(3, 1));
  EXPECT_EQ(copy.time, original.time);
  EXPECT_EQ(copy.velocities(), derived);  // not re-derived from the zeroed positions
}

TEST(JointTrajectory, CopyLeavesUnderivedValuesToBeDerived) {
  JointTrajectory original(Rows({{0.0}, {1.0}, {4.0}}), {}, {}, Vec({0, 1, 2}));
  // Copied before any derivative was requested, so the copy has to derive its own later.
  const JointTrajectory copy = original.Copy();
  // Zeroing the original must not reach the copy, which owns its positions.
  original.positions.setZero();
  // The positions are t² at t = 0, 1, 2, so the derivatives are 0, 2, 4. Zeros here would mean
  // that the copy shared the original's positions.
  EXPECT_EQ(copy.velocities(), Rows({{0.0}, {2.0}, {4.0}}));
}

}  // namespace
}  // namespace vantrel::util::timing
