// The tracker's own optimality check of a QP point: each rule on its own,
// at and beyond its tolerance.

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

struct OptimalityCase {
  std::string name;
  Matrix hessian;
  Eigen::VectorXd gradient;
  std::optional<Matrix> constraint;  // none: the identity
  std::optional<std::vector<double>> pinned_row;
  double bound;  // symmetric
  Eigen::VectorXd z;
  Eigen::VectorXd multipliers;
  bool accepted;
};

void PrintTo(const OptimalityCase& c, std::ostream* os) { *os << c.name; }

Eigen::VectorXd Vec(std::initializer_list<double> values) {
  Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double x : values) v[i++] = x;
  return v;
}

class MeetsOptimalityConditions : public ::testing::TestWithParam<OptimalityCase> {};

TEST_P(MeetsOptimalityConditions, AcceptsOnlyAPointItsMultipliersCertify) {
  const OptimalityCase& c = GetParam();
  const detail::FactoredHessian factored = detail::FactorHessian(c.hessian);
  const detail::TrackingQpTerms terms{factored, c.gradient, c.constraint ? &*c.constraint : nullptr,
                                      c.pinned_row ? &*c.pinned_row : nullptr, -c.bound, c.bound};
  EXPECT_EQ(detail::MeetsOptimalityConditions(terms, c.z, c.multipliers), c.accepted);
}

// ½zᵀ(2I)z + (−4, 1)ᵀz within ±1: z = (1, −0.5), held at the upper bound by
// λ = (2, 0); the scale of the stationarity test is max(1, ‖q‖∞, ‖Hz‖∞) = 4.
const Matrix kTwoI = MatrixOfRows({{2.0, 0.0}, {0.0, 2.0}});
const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Rules, MeetsOptimalityConditions,
    ::testing::Values(
        OptimalityCase{"optimum", kTwoI, Vec({-4, 1}), {}, {}, 1.0, Vec({1, -0.5}), Vec({2, 0}), true},
        // An interior point's small multipliers on free commands do not matter.
        OptimalityCase{"free_multiplier_ignored", kTwoI, Vec({-4, 1}), {}, {}, 1.0, Vec({1, -0.5}),
                       Vec({2, 1e-12}), true},
        OptimalityCase{"within_bound_tolerance", kTwoI, Vec({-4, 1}), {}, {}, 1.0, Vec({1 + 5e-10, -0.5}),
                       Vec({2 - 1e-9, 0}), true},
        OptimalityCase{"beyond_bound_tolerance", kTwoI, Vec({-4, 1}), {}, {}, 1.0, Vec({1 + 1e-8, -0.5}),
                       Vec({2 - 2e-8, 0}), false},
        OptimalityCase{"within_stationarity_tolerance", kTwoI, Vec({-4, 1}), {}, {}, 1.0, Vec({1, -0.5 + 1e-9}),
                       Vec({2, 0}), true},
        OptimalityCase{"beyond_stationarity_tolerance", kTwoI, Vec({-4, 1}), {}, {}, 1.0, Vec({1, -0.5 + 1e-8}),
                       Vec({2, 0}), false},
        // Stationary only thanks to a multiplier pulling the wrong way.
        OptimalityCase{"wrong_sign_at_bound", kTwoI, Vec({0, 1}), {}, {}, 1.0, Vec({1, -0.5}), Vec({-2, 0}),
                       false},
        // Stationary only thanks to a multiplier on a command off its bound.
        OptimalityCase{"multiplier_off_bound", kTwoI, Vec({-4, 1}), {}, {}, 1.0, Vec({1, -0.6}), Vec({2, 0.2}),
                       false},
        OptimalityCase{"not_finite", kTwoI, Vec({-4, 1}), {}, {}, 1.0, Vec({1, kNaN}), Vec({2, 0}), false},
        OptimalityCase{"wrong_size", kTwoI, Vec({-4, 1}), {}, {}, 1.0, Vec({1}), Vec({2, 0}), false},
        // Pinning z₁ = 0: its multiplier is whatever stationarity needs.
        OptimalityCase{"pinned", kTwoI, Vec({-4, 1}), {}, std::vector<double>{0.0, 1.0}, 1.0, Vec({1, 0}),
                       Vec({2, 0}), true},
        OptimalityCase{"pin_missed", kTwoI, Vec({-4, 1}), {}, std::vector<double>{0.0, 1.0}, 1.0, Vec({1, 1e-8}),
                       Vec({2, 0}), false},
        // A pin is held to the commands' scale, however far away the bounds.
        OptimalityCase{"pin_missed_under_far_bounds", kTwoI, Vec({-4, 1}), {}, std::vector<double>{0.0, 1.0}, 1e6,
                       Vec({2, 1e-6}), Vec({0, 0}), false},
        // ½‖z‖² − 3·z₀ with z₀ + z₁ ≤ 1: z = (2, −1), λ = 1 on the one row of T.
        OptimalityCase{"dense_constraint", MatrixOfRows({{1, 0}, {0, 1}}), Vec({-3, 0}), MatrixOfRows({{1, 1}}), {}, 1.0,
                       Vec({2, -1}), Vec({1}), true},
        OptimalityCase{"dense_constraint_wrong_sign", MatrixOfRows({{1, 0}, {0, 1}}), Vec({-3, 0}), MatrixOfRows({{1, 1}}), {}, 1.0,
                       Vec({2, -1}), Vec({-1}), false}),
    [](const auto& info) { return info.param.name; });

// A solve that ended without certifying itself, as the solver hands it back:
// its point and the duals of its rows (bound rows "z ≤ upper" from row 0
// without a pin, from row 1 with one; "−z ≤ −lower" right after).
struct UncertifiedCase {
  std::string name;
  Matrix hessian;
  Eigen::VectorXd gradient;
  std::optional<Matrix> constraint;
  std::optional<std::vector<double>> pinned_row;
  double bound;
  Eigen::VectorXd solver_point;
  Eigen::VectorXd duals;
  std::optional<Eigen::VectorXd> taken;  // none: the window fails
};

void PrintTo(const UncertifiedCase& c, std::ostream* os) { *os << c.name; }

class UncertifiedSolvePoint : public ::testing::TestWithParam<UncertifiedCase> {};

TEST_P(UncertifiedSolvePoint, TakesTheFirstCandidateThatPassesTheCheck) {
  const UncertifiedCase& c = GetParam();
  const detail::FactoredHessian factored = detail::FactorHessian(c.hessian);
  const detail::TrackingQpTerms terms{factored, c.gradient, c.constraint ? &*c.constraint : nullptr,
                                      c.pinned_row ? &*c.pinned_row : nullptr, -c.bound, c.bound};
  native::solver::Result result;
  result.status = "InsufficientProgress";
  result.solution = c.solver_point;
  result.dual = c.duals;
  const Eigen::VectorXd unconstrained = -factored.cholesky.solve(c.gradient);
  const std::optional<Eigen::VectorXd> taken =
      detail::UncertifiedSolvePoint(terms, result, c.pinned_row ? 1 : 0, unconstrained);
  ASSERT_EQ(taken.has_value(), c.taken.has_value());
  if (taken) {
    EXPECT_LT((*taken - *c.taken).cwiseAbs().maxCoeff(), 1e-12) << taken->transpose();
  }
}

// kTwoI and (−4, 1) again: the bound-free optimum is (2, −0.5), (2, 0) when
// the pin holds z₁ at 0; within ±1 the optimum is (1, −0.5), λ = (2, 0).
INSTANTIATE_TEST_SUITE_P(
    Candidates, UncertifiedSolvePoint,
    ::testing::Values(
        UncertifiedCase{"solver_point_at_an_active_bound", kTwoI, Vec({-4, 1}), {}, {}, 1.0, Vec({1, -0.5}),
                        Vec({2, 0, 0, 0}), Vec({1, -0.5})},
        // The same multiplier read from the lower bound's row pulls the wrong
        // way, and without bounds the optimum leaves them: the window fails.
        UncertifiedCase{"multiplier_in_the_wrong_row", kTwoI, Vec({-4, 1}), {}, {}, 1.0, Vec({1, -0.5}),
                        Vec({0, 0, 2, 0}), std::nullopt},
        UncertifiedCase{"far_bounds_take_the_bound_free_optimum", kTwoI, Vec({-4, 1}), {}, {}, 100.0,
                        Vec({0.3, 0.1}), Vec({0.01, 0.01, 0.02, 0.02}), Vec({2, -0.5})},
        UncertifiedCase{"far_bounds_and_a_pin", kTwoI, Vec({-4, 1}), {}, std::vector<double>{0.0, 1.0}, 100.0,
                        Vec({0.3, 0.1}), Vec({0, 0.01, 0.01, 0.02, 0.02}), Vec({2, 0})},
        UncertifiedCase{"active_bounds_and_a_stalled_solver", kTwoI, Vec({-4, 1}), {}, {}, 1.0, Vec({0.3, 0.1}),
                        Vec({0.01, 0.01, 0.02, 0.02}), std::nullopt},
        // Through a dense T: T·z = z₀ + z₁ stays within ±1 at (0.3, 0).
        UncertifiedCase{"dense_constraint_far_from_its_bounds", MatrixOfRows({{1, 0}, {0, 1}}), Vec({-0.3, 0}),
                        MatrixOfRows({{1, 1}}), {}, 1.0, Vec({5, 5}), Vec({0, 0}), Vec({0.3, 0})}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::joint_tracker
