/*
 * Tests how a solver result is judged: how far the constraint rows are violated, and whether the
 * solution can be used at all. Both tests put NaN where a careless check would report success.
 */
#include "trajectory_qp_measures.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "vantrel/testing/matrix_values.h"

namespace vantrel::util::trajopt {
namespace {

using vantrel::testing::Vec;

constexpr double kInf = std::numeric_limits<double>::infinity();

// max(0, NaN) is 0: a NaN in the solution must not read as "no violation".
TEST(TrajectoryQpMeasures, ANonFiniteRowCountsAsViolated) {
  Eigen::MatrixXd dense(3, 2);
  dense << 1.0, 0.0, 0.0, 1.0, 1.0, 1.0;
  const native::solver::SparseMatrix a = dense.sparseView();
  const control::shaper::detail::TwoSidedConstraintSet rows{a, Vec({-1.0, 0.0, -kInf}), Vec({1.0, 0.0, 3.0})};

  // The rows evaluate to 2, 0.5 and 2.5. The first exceeds its upper bound by 1, the second misses
  // its equality by 0.5, and the third is within its one-sided bound.
  const RowViolations clean = MeasureRowViolations(rows, Vec({2.0, 0.5}));
  EXPECT_DOUBLE_EQ(clean.max, 1.0);
  EXPECT_DOUBLE_EQ(clean.l2, std::sqrt(1.0 + 0.25));

  const RowViolations poisoned = MeasureRowViolations(rows, Vec({0.0, std::nan("")}));
  EXPECT_EQ(poisoned.max, kInf);
}

TEST(TrajectoryQpMeasures, ANonFiniteOrShortSolutionIsNoPlan) {
  native::solver::Result result;
  result.status = "Solved";
  result.solved = true;
  // The status still says solved, so the values themselves have to be inspected.
  result.solution = Vec({0.0, 1.0, std::nan("")});
  try {
    RequireUsableSolution(result, 3);
    FAIL() << "a NaN solution was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Clarabel returned no usable primal solution: Solved (non-finite values)");
  }
  // Two values where three are required: the message then carries no remark about non-finite
  // values.
  result.solution = Vec({0.0, 1.0});
  try {
    RequireUsableSolution(result, 3);
    FAIL() << "a short solution was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Clarabel returned no usable primal solution: Solved");
  }
  result.solution = Vec({0.0, 1.0, 2.0});
  EXPECT_NO_THROW(RequireUsableSolution(result, 3));
}

}  // namespace
}  // namespace vantrel::util::trajopt
