// The jerk rows of a coarse grid: one row on the shared interval admits the
// discrete jerks that the discrete jerk's own row and the rows of the
// quintic's three Bernstein coefficients admit together, less 1e-5 of the box
// at either edge, and nothing else.

#include "motion_block.h"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "conic_constraints.h"

namespace vantrel::control::shaper::detail {
namespace {

constexpr double kPeriodS = 0.01;

TwoSidedConstraintSet JerkRows(double lower, double upper, QuinticJerkRows quintic) {
  ConstraintRowBuilder rows;
  const util::timing::JointStateBox box(Eigen::VectorXd::Constant(1, lower), Eigen::VectorXd::Constant(1, upper));
  AppendJerkBoxRows(rows, MotionColumns{2, 1}, box, kPeriodS, quintic);
  return FinishConstraintRows(rows, 6);
}

// Whether every row holds for the discrete jerk `jerk` (the accelerations
// 0 and jerk·dt of the two samples).
bool Admits(const TwoSidedConstraintSet& rows, double jerk) {
  Eigen::VectorXd x = Eigen::VectorXd::Zero(6);
  x[5] = jerk * kPeriodS;
  const Eigen::VectorXd values = rows.a * x;
  return ((values - rows.lower).array() >= 0.0).all() && ((rows.upper - values).array() >= 0.0).all();
}

struct BoxCase {
  std::string name;
  double lower;
  double upper;
  double admitted_lower;  // the interval both forms admit, by hand
  double admitted_upper;
};

class SharedJerkInterval : public ::testing::TestWithParam<BoxCase> {};

TEST_P(SharedJerkInterval, AdmitsWhatTheCoefficientRowsAdmitLessASliver) {
  const BoxCase& c = GetParam();
  const TwoSidedConstraintSet each = JerkRows(c.lower, c.upper, QuinticJerkRows::kPerCoefficient);
  const TwoSidedConstraintSet shared = JerkRows(c.lower, c.upper, QuinticJerkRows::kSharedInterval);
  ASSERT_EQ(each.a.rows(), 7);
  ASSERT_EQ(shared.a.rows(), 1);
  // The row holds 9 times the discrete jerk, the largest coefficient in
  // magnitude, 1e-5 of the box inside the coefficients' bounds.
  const double back_off = 1e-5 * std::max(std::abs(c.lower), std::abs(c.upper));
  if (c.admitted_lower > c.admitted_upper) {
    EXPECT_GT(shared.lower[0], shared.upper[0]);
  } else {
    EXPECT_DOUBLE_EQ(shared.lower[0], 9.0 * c.admitted_lower + back_off);
    EXPECT_DOUBLE_EQ(shared.upper[0], 9.0 * c.admitted_upper - back_off);
  }
  const double span = c.upper - c.lower;
  std::vector<double> jerks{c.admitted_lower, c.admitted_upper};
  for (int i = -200; i <= 200; ++i) jerks.push_back(c.lower + span * static_cast<double>(i) / 100.0);
  for (const double jerk : jerks) {
    if (Admits(shared, jerk)) {
      EXPECT_TRUE(Admits(each, jerk)) << jerk;
    }
    const bool near_an_edge = std::min(std::abs(jerk - c.admitted_lower), std::abs(jerk - c.admitted_upper)) <=
                              back_off / 9.0 * (1.0 + 1e-9);
    if (!near_an_edge) {
      EXPECT_EQ(Admits(shared, jerk), Admits(each, jerk)) << jerk;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, SharedJerkInterval,
    ::testing::Values(BoxCase{"Symmetric", -400.0, 400.0, -400.0 / 9.0, 400.0 / 9.0},
                      BoxCase{"Skewed", -90.0, 360.0, -15.0, 10.0},
                      BoxCase{"AboveZero", 60.0, 600.0, 1.0, 0.0},
                      BoxCase{"ZeroWide", 0.0, 0.0, 0.0, 0.0}),
    [](const ::testing::TestParamInfo<BoxCase>& info) { return info.param.name; });

TEST(NativeGridJerkRows, AreTheDiscreteJerksOwnBox) {
  const TwoSidedConstraintSet rows = JerkRows(-90.0, 360.0, QuinticJerkRows::kNone);
  ASSERT_EQ(rows.a.rows(), 1);
  EXPECT_EQ(rows.lower[0], -90.0);
  EXPECT_EQ(rows.upper[0], 360.0);
}

}  // namespace
}  // namespace vantrel::control::shaper::detail
