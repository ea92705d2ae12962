// Where a switch segment meets the output: laid exactly onto the raw and
// attach states (eased or rebuilt), and judged by the output's native-rate
// differences across both splices.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>

#include "candidate_measures.h"
#include "residual_switch_test_support.h"
#include "segment_ends.h"

namespace vantrel::control::shaper::detail {
namespace {

using native::RowMajorMatrixXd;
using testing::SymmetricLimits;
using testing::UniformTimes;
using testing::Vec;
using util::timing::JointStateBox;
using util::timing::JointStateLimits;
using util::timing::JointTrajectory;

constexpr double kH = 0.001;
constexpr Eigen::Index kRows = 201;  // 0.2 s

// One joint moving with constant jerk `jerk` from (p0, v0, a0), exactly.
struct ConstantJerk {
  double p0 = 0.3, v0 = 0.2, a0 = -1.5, jerk = 40.0;
  double P(double t) const { return p0 + v0 * t + a0 * t * t / 2 + jerk * t * t * t / 6; }
  double V(double t) const { return v0 + a0 * t + jerk * t * t / 2; }
  double A(double t) const { return a0 + jerk * t; }
};

SwitchEnds EndsOf(const ConstantJerk& m, double duration_s) {
  return SwitchEnds{Vec({m.P(0)}), Vec({m.V(0)}), Vec({m.A(0)}),
                    Vec({m.P(duration_s)}), Vec({m.V(duration_s)}), Vec({m.A(duration_s)})};
}

// What a solver hands back: the exact motion with its positions `offset`
// rad off and drifting `drift` rad per sample from its velocities.
JointTrajectory Solved(const ConstantJerk& m, double offset, double drift) {
  const Eigen::VectorXd time = UniformTimes(0.0, kH, kRows);
  RowMajorMatrixXd p(kRows, 1), v(kRows, 1), a(kRows, 1), j(kRows, 1);
  for (Eigen::Index k = 0; k < kRows; ++k) {
    p(k, 0) = m.P(time[k]) + offset + drift * static_cast<double>(k);
    v(k, 0) = m.V(time[k]);
    a(k, 0) = m.A(time[k]);
    j(k, 0) = m.jerk;
  }
  return JointTrajectory(p, v, a, time, std::nullopt, j);
}

void ExpectOnEnds(const JointTrajectory& laid, const SwitchEnds& ends) {
  const Eigen::Index last = laid.sample_count() - 1;
  EXPECT_EQ(laid.positions(0, 0), ends.start_position[0]);
  EXPECT_EQ(laid.velocities()(0, 0), ends.start_velocity[0]);
  EXPECT_EQ(laid.accelerations()(0, 0), ends.start_acceleration[0]);
  EXPECT_EQ(laid.positions(last, 0), ends.end_position[0]);
  EXPECT_EQ(laid.velocities()(last, 0), ends.end_velocity[0]);
  EXPECT_EQ(laid.accelerations()(last, 0), ends.end_acceleration[0]);
}

// Third differences over the sample period, as a drive reads positions.
Eigen::VectorXd ThirdDifferences(const RowMajorMatrixXd& positions) {
  const Eigen::Index n = positions.rows() - 3;
  Eigen::VectorXd jerk(n);
  for (Eigen::Index k = 0; k < n; ++k) {
    jerk[k] = (positions(k + 3, 0) - 3 * positions(k + 2, 0) + 3 * positions(k + 1, 0) - positions(k, 0)) /
              (kH * kH * kH);
  }
  return jerk;
}

// A constant offset is what a solve leaves when it meets its integration
// rows but not its boundary rows: easing removes it entirely.
TEST(EaseSegmentOntoEnds, RemovesAConstantOffsetEntirely) {
  const ConstantJerk motion;
  const double duration_s = static_cast<double>(kRows - 1) * kH;
  const SwitchEnds ends = EndsOf(motion, duration_s);
  const JointTrajectory solved = Solved(motion, 4.9e-9, 0.0);
  const JointTrajectory laid = EaseSegmentOntoEnds(solved, ends);
  ExpectOnEnds(laid, ends);
  for (Eigen::Index k = 0; k < kRows; ++k) {
    EXPECT_NEAR(laid.positions(k, 0), motion.P(solved.time[k]), 1e-15) << "sample " << k;
  }
  EXPECT_EQ(laid.velocities().middleRows(1, kRows - 2), solved.velocities().middleRows(1, kRows - 2));
  EXPECT_EQ(laid.jerks(), solved.jerks());
}

// Offsets that differ at the two ends are blended along the smootherstep,
// whose third derivative is at most 60: the positions' third differences
// move by at most 60 × (end offset − start offset) / duration³.
TEST(EaseSegmentOntoEnds, BlendsUnequalOffsetsWithinTheSmootherstepsJerk) {
  const ConstantJerk motion;
  const double duration_s = static_cast<double>(kRows - 1) * kH;
  const double start_offset = 3e-9, end_offset = -5e-9;
  const JointTrajectory solved =
      Solved(motion, start_offset, (end_offset - start_offset) / static_cast<double>(kRows - 1));
  const JointTrajectory laid = EaseSegmentOntoEnds(solved, EndsOf(motion, duration_s));
  ExpectOnEnds(laid, EndsOf(motion, duration_s));
  const Eigen::VectorXd added = ThirdDifferences(laid.positions) - ThirdDifferences(solved.positions);
  const double bound = 60.0 * std::abs(end_offset - start_offset) / std::pow(duration_s, 3);
  EXPECT_LE(added.cwiseAbs().maxCoeff(), bound * 1.01 + 1e-6);
}

// Rebuilt from accelerations of constant jerk, which the trapezoidal rule
// integrates to the exact velocities, and to positions that by the
// Euler–Maclaurin formula run ahead by h²·jerk·t / 12; the bend takes that
// back along the smootherstep. Whatever the solver's positions said.
TEST(RebuildSegmentOntoEnds, IntegratesTheAccelerationsAndBendsOntoTheEnd) {
  const ConstantJerk motion;
  const double duration_s = static_cast<double>(kRows - 1) * kH;
  const SwitchEnds ends = EndsOf(motion, duration_s);
  const JointTrajectory laid = RebuildSegmentOntoEnds(Solved(motion, 4e-8, -4e-8), ends);
  ExpectOnEnds(laid, ends);
  const double ahead = kH * kH * motion.jerk / 12.0;  // per second of the segment
  for (Eigen::Index k = 0; k < kRows; ++k) {
    const double t = laid.time[k];
    const double x = t / duration_s;
    const double smootherstep = x * x * x * (10 - 15 * x + 6 * x * x);
    const double slope = 30 * x * x * (1 - x) * (1 - x) / duration_s;
    EXPECT_NEAR(laid.positions(k, 0), motion.P(t) + ahead * t - ahead * duration_s * smootherstep, 1e-14)
        << "sample " << k;
    EXPECT_NEAR(laid.velocities()(k, 0), motion.V(t) - ahead * duration_s * slope, 1e-12) << "sample " << k;
  }
}

TEST(LaidSegment, RefusesEndsOfAnotherJointCount) {
  const ConstantJerk motion;
  SwitchEnds ends = EndsOf(motion, 0.2);
  ends.end_velocity = Vec({0.0, 0.0});
  const JointTrajectory solved = Solved(motion, 0.0, 0.0);
  for (const auto& lay : {EaseSegmentOntoEnds, RebuildSegmentOntoEnds}) {
    testing::ExpectInvalidArgument([&] { lay(solved, ends); }, "segment ends must have the segment's joint count");
  }
}

// ---------------------------------------------------------------- acceptance across the splices

// An output at rest whose rows from `step_row` on stand `step_rad` higher,
// with a segment from sample 20 to the attach sample 40 of 60.
JointTrajectory StepAt(Eigen::Index step_row, double step_rad) {
  RowMajorMatrixXd positions = RowMajorMatrixXd::Constant(60, 2, 0.5);
  positions.bottomRows(60 - step_row).col(1).array() += step_rad;
  return JointTrajectory(positions, std::nullopt, std::nullopt, UniformTimes(0.0, kH, 60));
}

struct SpliceCase {
  std::string name;
  Eigen::Index step_row;
  double step_rad;
  JointStateLimits limits;
  std::optional<std::string> rejection;
};

std::ostream& operator<<(std::ostream& os, const SpliceCase& c) { return os << c.name; }

class SpliceAcceptance : public ::testing::TestWithParam<SpliceCase> {};

TEST_P(SpliceAcceptance, ReadsTheOutputAsADriveDoes) {
  const SpliceCase& c = GetParam();
  EXPECT_EQ(SpliceRejection(StepAt(c.step_row, c.step_rad), 20, 40, c.limits, kH), c.rejection);
}

JointStateLimits PositionBox(double lower, double upper) {
  return JointStateLimits(JointStateBox(Vec({lower, lower}), Vec({upper, upper})), std::nullopt, std::nullopt,
                          std::nullopt);
}

const char* kJerk = "the spliced output exceeded its jerk limits at the native rate";

// A step of 4.9e-9 rad at 1 kHz: differences of 4.9e-6 rad/s, 4.9e-3 ×
// (1, −1) rad/s² and 4.9 × (1, −2, 1) rad/s³. A step of 2⁻³⁰ rad (exact
// beside 0.5) has third differences up to 2 × 2⁻³⁰ / h³, within rounding.
constexpr double kExactStep = 9.313225746154785e-10;
const double kExactJerk = 2.0 * kExactStep / (kH * kH * kH);

INSTANTIATE_TEST_SUITE_P(
    Cases, SpliceAcceptance,
    ::testing::Values(
        SpliceCase{"AtTheSwitchStart", 20, 4.9e-9, SymmetricLimits(2, 1.0, 1.0, 2.92), kJerk},
        SpliceCase{"AtTheAttach", 41, 4.9e-9, SymmetricLimits(2, 1.0, 1.0, 2.92), kJerk},
        SpliceCase{"ThreeRowsBeforeTheStart", 18, 4.9e-9, SymmetricLimits(2, 1.0, 1.0, 2.92), kJerk},
        SpliceCase{"ThreeRowsAfterTheAttach", 43, 4.9e-9, SymmetricLimits(2, 1.0, 1.0, 2.92), kJerk},
        SpliceCase{"BeforeTheThreeRowsBeforeTheStart", 17, 4.9e-9, SymmetricLimits(2, 1.0, 1.0, 2.92), std::nullopt},
        SpliceCase{"AfterTheThreeRowsAfterTheAttach", 44, 4.9e-9, SymmetricLimits(2, 1.0, 1.0, 2.92), std::nullopt},
        SpliceCase{"WithinALooseJerkBox", 20, 4.9e-9, SymmetricLimits(2, 1.0, 1.0, 15.0), std::nullopt},
        SpliceCase{"JerkWithinTheTolerance", 30, kExactStep,
                   SymmetricLimits(2, 1.0, 1.0, kExactJerk - 0.9e-5), std::nullopt},
        SpliceCase{"JerkBeyondTheTolerance", 30, kExactStep, SymmetricLimits(2, 1.0, 1.0, kExactJerk - 1.1e-5),
                   kJerk},
        SpliceCase{"Acceleration", 30, 4.9e-9, SymmetricLimits(2, 1.0, 4e-3, std::nullopt),
                   "the spliced output exceeded its acceleration limits at the native rate"},
        SpliceCase{"Velocity", 30, 1e-7, SymmetricLimits(2, 5e-5, 1.0, 1.0),
                   "the spliced output exceeded its velocity limits at the native rate"},
        SpliceCase{"Position", 30, 0.6, PositionBox(-1.0, 1.0),
                   "the spliced output exceeded its position limits at the native rate"},
        SpliceCase{"NoBoxes", 30, 0.6, JointStateLimits{}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::control::shaper::detail
