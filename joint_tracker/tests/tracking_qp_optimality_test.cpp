// What a window takes when the solver does not certify its own point: the
// tracker's optimality check, each rule at and beyond its tolerance, and the
// candidates it is applied to, from solver results given by hand.

#include "tracking_qp_optimality.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "test_support.h"

namespace vantrel::joint_tracker {
namespace {

using detail::Matrix;
using testing::MatrixOfRows;

Eigen::VectorXd Vec(std::initializer_list<double> values) {
  Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double x : values) v[i++] = x;
  return v;
}

// ½zᵀHz + qᵀz within ±bound on every command T·z, T the identity when absent,
// with s·z = 0 when a pinned row is given.
struct SmallQp {
  Matrix hessian;
  Eigen::VectorXd gradient;
  std::optional<Matrix> constraint;
  std::optional<std::vector<double>> pinned_row;
  double bound;
};

detail::TrackingQpTerms Terms(const SmallQp& qp, const detail::FactoredHessian& factored) {
  return {factored, qp.gradient, qp.constraint ? &*qp.constraint : nullptr,
          qp.pinned_row ? &*qp.pinned_row : nullptr, -qp.bound, qp.bound};
}

// ½zᵀ(2I)z + (−4, 1)ᵀz: within ±1 the optimum is z = (1, −0.5), held at the
// upper bound by λ = (2, 0); the scale of the stationarity test is
// max(1, ‖q‖∞, ‖Hz‖∞) = 4. Without bounds the optimum is (2, −0.5), and
// (2, 0) when a pin holds z₁ at 0.
const Matrix kTwoI = MatrixOfRows({{2.0, 0.0}, {0.0, 2.0}});
SmallQp Box(double bound) { return {kTwoI, Vec({-4, 1}), {}, {}, bound}; }
SmallQp PinnedBox(double bound) { return {kTwoI, Vec({-4, 1}), {}, std::vector<double>{0.0, 1.0}, bound}; }
SmallQp ShiftedBox(double bound) { return {kTwoI, Vec({0, 1}), {}, {}, bound}; }
// ½‖z‖² + qᵀz with z₀ + z₁ within ±1.
SmallQp HalfPlane(double q0) { return {MatrixOfRows({{1, 0}, {0, 1}}), Vec({q0, 0}), MatrixOfRows({{1, 1}}), {}, 1.0}; }

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct OptimalityCase {
  std::string name;
  SmallQp qp;
  Eigen::VectorXd z;
  Eigen::VectorXd multipliers;
  bool accepted;
};

void PrintTo(const OptimalityCase& c, std::ostream* os) { *os << c.name; }

class MeetsOptimalityConditions : public ::testing::TestWithParam<OptimalityCase> {};

TEST_P(MeetsOptimalityConditions, AcceptsOnlyAPointItsMultipliersCertify) {
  const OptimalityCase& c = GetParam();
  const detail::FactoredHessian factored = detail::FactorHessian(c.qp.hessian);
  EXPECT_EQ(detail::MeetsOptimalityConditions(Terms(c.qp, factored), c.z, c.multipliers), c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, MeetsOptimalityConditions,
    ::testing::Values(
        OptimalityCase{"optimum", Box(1.0), Vec({1, -0.5}), Vec({2, 0}), true},
        // An interior point's small multipliers on free commands do not matter.
        OptimalityCase{"free_multiplier_ignored", Box(1.0), Vec({1, -0.5}), Vec({2, 1e-12}), true},
        OptimalityCase{"within_bound_tolerance", Box(1.0), Vec({1 + 5e-10, -0.5}), Vec({2 - 1e-9, 0}), true},
        OptimalityCase{"beyond_bound_tolerance", Box(1.0), Vec({1 + 1e-8, -0.5}), Vec({2 - 2e-8, 0}), false},
        OptimalityCase{"within_stationarity_tolerance", Box(1.0), Vec({1, -0.5 + 1e-9}), Vec({2, 0}), true},
        OptimalityCase{"beyond_stationarity_tolerance", Box(1.0), Vec({1, -0.5 + 1e-8}), Vec({2, 0}), false},
        // Stationary only thanks to a multiplier pulling the wrong way.
        OptimalityCase{"wrong_sign_at_bound", ShiftedBox(1.0), Vec({1, -0.5}), Vec({-2, 0}), false},
        // Stationary only thanks to a multiplier on a command off its bound.
        OptimalityCase{"multiplier_off_bound", Box(1.0), Vec({1, -0.6}), Vec({2, 0.2}), false},
        OptimalityCase{"not_finite", Box(1.0), Vec({1, kNaN}), Vec({2, 0}), false},
        OptimalityCase{"wrong_size", Box(1.0), Vec({1}), Vec({2, 0}), false},
        // The pin's multiplier is whatever stationarity needs.
        OptimalityCase{"pinned", PinnedBox(1.0), Vec({1, 0}), Vec({2, 0}), true},
        OptimalityCase{"pin_missed", PinnedBox(1.0), Vec({1, 1e-8}), Vec({2, 0}), false},
        // A pin is held to the commands' scale, however far away the bounds.
        OptimalityCase{"pin_missed_under_far_bounds", PinnedBox(1e6), Vec({2, 1e-6}), Vec({0, 0}), false},
        // q = (−3, 0): z = (2, −1) with λ = 1 on the one row of T.
        OptimalityCase{"dense_constraint", HalfPlane(-3.0), Vec({2, -1}), Vec({1}), true},
        OptimalityCase{"dense_constraint_wrong_sign", HalfPlane(-3.0), Vec({2, -1}), Vec({-1}), false}),
    [](const auto& info) { return info.param.name; });

// A solve that ended without certifying itself, as the solver hands it back:
// its point and the duals of its rows (the bound rows "z ≤ upper" from row 0,
// from row 1 after a pin; "−z ≤ −lower" right after them).
struct UncertifiedCase {
  std::string name;
  SmallQp qp;
  Eigen::VectorXd solver_point;
  Eigen::VectorXd duals;
  std::optional<Eigen::VectorXd> taken;  // none: the window fails
};

void PrintTo(const UncertifiedCase& c, std::ostream* os) { *os << c.name; }

class UncertifiedSolvePoint : public ::testing::TestWithParam<UncertifiedCase> {};

TEST_P(UncertifiedSolvePoint, TakesTheFirstCandidateThatPassesTheCheck) {
  const UncertifiedCase& c = GetParam();
  const detail::FactoredHessian factored = detail::FactorHessian(c.qp.hessian);
  native::solver::Result result;
  result.status = "InsufficientProgress";
  result.solution = c.solver_point;
  result.dual = c.duals;
  const Eigen::VectorXd unconstrained = -factored.cholesky.solve(c.qp.gradient);
  const std::optional<Eigen::VectorXd> taken =
      detail::UncertifiedSolvePoint(Terms(c.qp, factored), result, c.qp.pinned_row ? 1 : 0, unconstrained);
  ASSERT_EQ(taken.has_value(), c.taken.has_value());
  if (taken) {
    EXPECT_LT((*taken - *c.taken).cwiseAbs().maxCoeff(), 1e-12) << taken->transpose();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Candidates, UncertifiedSolvePoint,
    ::testing::Values(
        UncertifiedCase{"solver_point_at_an_active_bound", Box(1.0), Vec({1, -0.5}), Vec({2, 0, 0, 0}),
                        Vec({1, -0.5})},
        // The same multiplier read from the lower bound's row pulls the wrong
        // way, and without bounds the optimum leaves them: the window fails.
        UncertifiedCase{"multiplier_in_the_wrong_row", Box(1.0), Vec({1, -0.5}), Vec({0, 0, 2, 0}), std::nullopt},
        UncertifiedCase{"far_bounds_take_the_bound_free_optimum", Box(100.0), Vec({0.3, 0.1}),
                        Vec({0.01, 0.01, 0.02, 0.02}), Vec({2, -0.5})},
        UncertifiedCase{"far_bounds_and_a_pin", PinnedBox(100.0), Vec({0.3, 0.1}), Vec({0, 0.01, 0.01, 0.02, 0.02}),
                        Vec({2, 0})},
        UncertifiedCase{"active_bounds_and_a_stalled_solver", Box(1.0), Vec({0.3, 0.1}),
                        Vec({0.01, 0.01, 0.02, 0.02}), std::nullopt},
        // q = (−0.3, 0): T·z = 0.3 at the bound-free optimum (0.3, 0).
        UncertifiedCase{"dense_constraint_far_from_its_bounds", HalfPlane(-0.3), Vec({5, 5}), Vec({0, 0}),
                        Vec({0.3, 0})}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::joint_tracker
