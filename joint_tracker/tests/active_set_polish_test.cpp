// The window's optimum from H's factor when the bound-free optimum breaks a
// bound that is not active at the optimum: negatively coupled neighbours
// pull a command past its bound without bounds and back inside once its
// neighbour is held. Holding every broken bound then leaves a multiplier of
// the wrong sign; the polish must release that command, and return only a
// point its multipliers certify. Each QP against the optimum found by trying
// every active set with a dense KKT solve.

#include <gtest/gtest.h>

#include <Eigen/LU>
#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"
#include "vantrel/testing/matrix_values.h"
#include "tracking_qp_active_set.h"
#include "vantrel/joint_tracker/detail/tracking_qp.h"

namespace vantrel::joint_tracker {
namespace {

using detail::BoundSide;
using detail::Matrix;
using testing::MatrixOfRows;
using testing::ToEigen;
using vantrel::testing::Vec;

// ½zᵀHz + qᵀz with every command T·z (T the identity when absent) within
// [lower, upper], and s·z = 0 when pinned.
struct PolishCase {
  std::string name;
  Matrix hessian;
  Eigen::VectorXd gradient;
  std::optional<Matrix> constraint;
  std::optional<std::vector<double>> pinned_row;
  double lower;
  double upper;
  std::optional<Eigen::VectorXd> known_optimum;  // when worked out by hand
};

void PrintTo(const PolishCase& c, std::ostream* os) { *os << c.name; }

Eigen::MatrixXd CommandMatrix(const PolishCase& c) {
  const Eigen::Index n = c.gradient.size();
  return c.constraint ? ToEigen(*c.constraint) : Eigen::MatrixXd::Identity(n, n);
}

// The QP's optimum: of every assignment of the commands to free, upper and
// lower, the one whose KKT point [H Cᵀ; C 0]·(z, ν) = (−q, d) keeps every
// bound with multipliers of the right signs (unique for a positive definite
// H). Also returns the commands that set holds.
struct Optimum {
  Eigen::VectorXd z;
  std::vector<BoundSide> active;
};

std::optional<Optimum> OptimumByEnumeration(const PolishCase& c) {
  const Eigen::MatrixXd h = ToEigen(c.hessian);
  const Eigen::MatrixXd t = CommandMatrix(c);
  const Eigen::Index n = h.rows();
  const Eigen::Index m = t.rows();
  const Eigen::Index pinned = c.pinned_row ? 1 : 0;
  int sets = 1;
  for (Eigen::Index i = 0; i < m; ++i) sets *= 3;
  std::optional<Optimum> found;
  for (int code = 0; code < sets; ++code) {
    std::vector<BoundSide> active(static_cast<std::size_t>(m));
    std::vector<Eigen::Index> held;
    for (Eigen::Index i = 0, rest = code; i < m; ++i, rest /= 3) {
      active[static_cast<std::size_t>(i)] = rest % 3 == 0 ? BoundSide::kFree
                                            : rest % 3 == 1 ? BoundSide::kUpper
                                                            : BoundSide::kLower;
      if (rest % 3 != 0) held.push_back(i);
    }
    const Eigen::Index k = pinned + static_cast<Eigen::Index>(held.size());
    Eigen::MatrixXd rows(k, n);
    Eigen::VectorXd values = Eigen::VectorXd::Zero(k);
    if (pinned) rows.row(0) = Eigen::Map<const Eigen::RowVectorXd>(c.pinned_row->data(), n);
    for (std::size_t r = 0; r < held.size(); ++r) {
      const auto row = pinned + static_cast<Eigen::Index>(r);
      rows.row(row) = t.row(held[r]);
      values[row] = active[static_cast<std::size_t>(held[r])] == BoundSide::kUpper ? c.upper : c.lower;
    }
    Eigen::MatrixXd kkt = Eigen::MatrixXd::Zero(n + k, n + k);
    kkt.topLeftCorner(n, n) = h;
    kkt.topRightCorner(n, k) = rows.transpose();
    kkt.bottomLeftCorner(k, n) = rows;
    Eigen::VectorXd rhs(n + k);
    rhs << -c.gradient, values;
    const Eigen::FullPivLU<Eigen::MatrixXd> lu(kkt);
    if (!lu.isInvertible()) continue;
    const Eigen::VectorXd x = lu.solve(rhs);
    const Eigen::VectorXd commands = t * x.head(n);
    bool optimal = commands.maxCoeff() <= c.upper + 1e-12 && commands.minCoeff() >= c.lower - 1e-12;
    for (std::size_t r = 0; r < held.size() && optimal; ++r) {
      const double multiplier = x[n + pinned + static_cast<Eigen::Index>(r)];
      optimal = active[static_cast<std::size_t>(held[r])] == BoundSide::kUpper ? multiplier >= 0.0
                                                                                : multiplier <= 0.0;
    }
    if (!optimal) continue;
    EXPECT_FALSE(found) << "two active sets hold the optimum";
    found = Optimum{x.head(n), active};
  }
  return found;
}

detail::TrackingQpTerms Terms(const PolishCase& c, const detail::FactoredHessian& factored) {
  return {factored, c.gradient, c.constraint ? &*c.constraint : nullptr,
          c.pinned_row ? &*c.pinned_row : nullptr, c.lower, c.upper};
}

// Each case with its optimum by enumeration, H's factor and the bound-free
// optimum.
class ActiveSetPolish : public ::testing::TestWithParam<PolishCase> {
 protected:
  void SetUp() override {
    const PolishCase& c = GetParam();
    optimum_ = OptimumByEnumeration(c);
    ASSERT_TRUE(optimum_);
    factored_.emplace(detail::FactorHessian(c.hessian));
    unconstrained_ = -factored_->cholesky.solve(c.gradient);
  }

  std::optional<Optimum> optimum_;
  std::optional<detail::FactoredHessian> factored_;
  Eigen::VectorXd unconstrained_;
};

// The case is what it claims: the bound-free optimum breaks a bound whose
// command the optimum leaves free.
TEST_P(ActiveSetPolish, TheBoundFreeOptimumBreaksABoundTheOptimumDoesNotHold) {
  const PolishCase& c = GetParam();
  const std::optional<detail::ActiveSetPoint> free = detail::SolveOnActiveSet(
      Terms(c, *factored_), std::vector<BoundSide>(optimum_->active.size(), BoundSide::kFree), unconstrained_);
  ASSERT_TRUE(free);
  const Eigen::VectorXd commands = CommandMatrix(c) * free->z;
  bool released = false;
  for (Eigen::Index i = 0; i < commands.size(); ++i) {
    released = released || ((commands[i] > c.upper || commands[i] < c.lower) &&
                            optimum_->active[static_cast<std::size_t>(i)] == BoundSide::kFree);
  }
  EXPECT_TRUE(released) << "bound-free commands " << commands.transpose();
  if (c.known_optimum) {
    EXPECT_LT((optimum_->z - *c.known_optimum).cwiseAbs().maxCoeff(), 1e-12) << optimum_->z.transpose();
  }
}

TEST_P(ActiveSetPolish, TheFactorAloneFindsTheOptimum) {
  const std::optional<Eigen::VectorXd> z = detail::OptimumFromFactor(Terms(GetParam(), *factored_), unconstrained_);
  ASSERT_TRUE(z) << "the polish gave up";
  EXPECT_LT((*z - optimum_->z).cwiseAbs().maxCoeff(), 1e-12) << z->transpose();
}

// Started from every bound held on its side, as a solver point might name
// them: the commands the optimum leaves free are released.
TEST_P(ActiveSetPolish, StartedFromEveryBoundHeldItReleasesTheWrongOnes) {
  const PolishCase& c = GetParam();
  const Eigen::VectorXd commands = CommandMatrix(c) * unconstrained_;
  std::vector<BoundSide> start(static_cast<std::size_t>(commands.size()));
  for (Eigen::Index i = 0; i < commands.size(); ++i) {
    start[static_cast<std::size_t>(i)] = commands[i] > 0.5 * (c.lower + c.upper) ? BoundSide::kUpper
                                                                                  : BoundSide::kLower;
  }
  if (c.pinned_row) start[0] = BoundSide::kFree;  // the pinned command is never held
  const std::optional<Eigen::VectorXd> z = detail::PolishOnActiveSet(Terms(c, *factored_), start, unconstrained_);
  ASSERT_TRUE(z) << "the polish gave up";
  EXPECT_LT((*z - optimum_->z).cwiseAbs().maxCoeff(), 1e-12) << z->transpose();
}

// Whole solves, whichever road the window takes: the same optimum.
TEST_P(ActiveSetPolish, TheTrackingSolveReturnsTheOptimum) {
  const PolishCase& c = GetParam();
  const Matrix constraint = detail::FromColumnMajorMatrix(CommandMatrix(c));
  const std::vector<double> gradient(c.gradient.data(), c.gradient.data() + c.gradient.size());
  const std::vector<double> z = detail::SolveTrackingQp(c.hessian, gradient, constraint, nullptr,
                                                        c.pinned_row ? &*c.pinned_row : nullptr, c.lower, c.upper);
  EXPECT_LT((ToEigen(z) - optimum_->z).cwiseAbs().maxCoeff(), 1e-9) << ToEigen(z).transpose();
}

// q = −H·z₀ for a bound-free optimum z₀.
Eigen::VectorXd GradientFor(const Matrix& hessian, const Eigen::VectorXd& bound_free) {
  return -ToEigen(hessian) * bound_free;
}

// A chain whose neighbours are coupled by −c: ½zᵀHz with H tridiagonal.
Matrix Chain(int n, double coupling) {
  Matrix h(static_cast<std::size_t>(n), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    h(static_cast<std::size_t>(i), static_cast<std::size_t>(i)) = 1.0;
    if (i + 1 < n) {
      h(static_cast<std::size_t>(i), static_cast<std::size_t>(i + 1)) = -coupling;
      h(static_cast<std::size_t>(i + 1), static_cast<std::size_t>(i)) = -coupling;
    }
  }
  return h;
}

std::vector<PolishCase> Cases() {
  // H = [[1, −0.9], [−0.9, 1]], bound-free optimum (1.5, 1.1), commands ≤ 1:
  // holding both gives (1, 1) with λ₂ = −0.35; the optimum is (1, 0.65).
  const Matrix pair = MatrixOfRows({{1.0, -0.9}, {-0.9, 1.0}});
  const Eigen::VectorXd pair_gradient = GradientFor(pair, Vec({1.5, 1.1}));
  const Matrix chain = Chain(4, 0.45);
  // Commands T·z of a lower-triangular T, as a reduced basis mixes them.
  const Matrix mixing = MatrixOfRows({{1.0, 0.0, 0.0}, {0.3, 1.0, 0.0}, {-0.2, 0.4, 1.0}});
  const Matrix coupled3 = MatrixOfRows({{1.0, -0.6, 0.2}, {-0.6, 1.0, -0.6}, {0.2, -0.6, 1.0}});
  return {
      {"pair_upper", pair, pair_gradient, {}, {}, -1.0, 1.0, Vec({1.0, 0.65})},
      {"pair_lower", pair, -pair_gradient, {}, {}, -1.0, 1.0, Vec({-1.0, -0.65})},
      {"pair_as_a_constraint_matrix", pair, pair_gradient, MatrixOfRows({{1.0, 0.0}, {0.0, 1.0}}), {}, -1.0, 1.0,
       Vec({1.0, 0.65})},
      {"chain_of_four", chain, GradientFor(chain, Vec({1.6, 1.15, 1.7, 0.4})), {}, {}, -1.0, 1.0, {}},
      // On the pin z₀ = 0 the bound-free optimum is (0, 1.5, 1.1), and z₂ is
      // released to 0.8.
      {"pinned_first_command", coupled3, Vec({-0.5, -0.84, -0.2}), {}, std::vector<double>{1, 0, 0}, -1.0, 1.0,
       Vec({0.0, 1.0, 0.8})},
      {"mixed_commands", coupled3, GradientFor(coupled3, Vec({1.4, 0.9, 0.6})), mixing, {}, -1.0, 1.0, {}},
  };
}

INSTANTIATE_TEST_SUITE_P(NegativelyCoupledNeighbours, ActiveSetPolish, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::joint_tracker
