// Accepted window commands are the QP's optimum, not a point near it: each
// window against a dense KKT solve of the same QP on the active set the
// window reports, with multipliers of the right signs, for windows with no
// active bound, one, many, and the pinned first window, on both bases and at
// the weights the options allow from 1e-4 to 1; and windows whose bound-free
// optimum breaks a bound that the optimum leaves free (its negatively
// coupled neighbour, held, pulls it back inside), where holding every broken
// bound would leave a multiplier of the wrong sign.

#include <gtest/gtest.h>

#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"
#include "vantrel/joint_tracker/detail/tracking_qp.h"

namespace vantrel::joint_tracker {
namespace {

using detail::Matrix;
using detail::ReducedInputBasis;
using testing::ModeForcedResponse;
using testing::ToEigen;

constexpr int kHorizon = 60;

enum class Bounds { kNone, kOne, kMany, kReleasing };

struct ExactnessCase {
  std::string basis_mode;
  Bounds bounds;
  bool pinned;
  double lam_u;
};

std::ostream& operator<<(std::ostream& out, const ExactnessCase& c) {
  const char* bounds = c.bounds == Bounds::kNone ? "no_active_bound"
                       : c.bounds == Bounds::kOne ? "one"
                       : c.bounds == Bounds::kMany ? "many"
                                                   : "releasing";
  return out << c.basis_mode << "_" << bounds << (c.pinned ? "_pinned" : "") << "_lam_u_" << c.lam_u;
}

struct WindowQp {
  ReducedInputBasis basis;
  Eigen::MatrixXd t;   // commands u = T·z
  Eigen::VectorXd q;   // the window's linear term, written here from its definition
  std::vector<double> residual;
  std::vector<double> reference;
};

// A window of a move from rest: reference w rising to 1 and holding, e = −w;
// its linear term q = Lᵀe − lam_u·Tᵀw, L = G·T.
WindowQp MakeWindow(const ExactnessCase& c) {
  const Matrix g = ModeForcedResponse(kHorizon);
  JointTrackerOptimizerOptions options;
  options.lam_u = c.lam_u;
  options.basis_mode = c.basis_mode;
  options.basis_target_je = 0.5;
  WindowQp qp{detail::BuildReducedInputBasis(g, options), {}, {}, {}, {}};
  EXPECT_EQ(qp.basis.reduced, c.basis_mode == "truncated_svd");
  qp.t = qp.basis.reduced ? ToEigen(qp.basis.basis) : Eigen::MatrixXd::Identity(kHorizon, kHorizon);
  for (int i = 0; i < kHorizon; ++i) {
    const double s = std::min(1.0, i / (0.4 * kHorizon));
    qp.reference.push_back(0.5 - 0.5 * std::cos(3.14159265358979323846 * s));
    qp.residual.push_back(-qp.reference.back());
  }
  qp.q = (ToEigen(g) * qp.t).transpose() * ToEigen(qp.residual) - c.lam_u * qp.t.transpose() * ToEigen(qp.reference);
  return qp;
}

// The QP's optimum on an active set, from the whole KKT matrix by LU:
// [H Cᵀ; C 0]·(z, ν) = (−q, d), C the pinned row and the held rows of T.
struct KktSolution {
  Eigen::VectorXd z;
  Eigen::VectorXd multipliers;  // one per held row, in `held` order
};

KktSolution DenseKkt(const WindowQp& qp, bool pinned, const std::vector<Eigen::Index>& held,
                     const Eigen::VectorXd& held_values) {
  const Eigen::Index n = qp.q.size();
  const Eigen::Index p = pinned ? 1 : 0;
  const Eigen::Index k = p + static_cast<Eigen::Index>(held.size());
  Eigen::MatrixXd c(k, n);
  Eigen::VectorXd d = Eigen::VectorXd::Zero(k);
  if (pinned) c.row(0) = qp.t.row(0);
  for (std::size_t i = 0; i < held.size(); ++i) {
    c.row(p + static_cast<Eigen::Index>(i)) = qp.t.row(held[i]);
    d[p + static_cast<Eigen::Index>(i)] = held_values[static_cast<Eigen::Index>(i)];
  }
  Eigen::MatrixXd kkt = Eigen::MatrixXd::Zero(n + k, n + k);
  kkt.topLeftCorner(n, n) = ToEigen(qp.basis.hessian);
  kkt.topRightCorner(n, k) = c.transpose();
  kkt.bottomLeftCorner(k, n) = c;
  Eigen::VectorXd rhs(n + k);
  rhs << -qp.q, d;
  const Eigen::VectorXd x = kkt.fullPivLu().solve(rhs);
  return {x.head(n), x.tail(static_cast<Eigen::Index>(held.size()))};
}

std::vector<double> WindowCommands(const WindowQp& qp, const ExactnessCase& c, double bound) {
  const Matrix g = ModeForcedResponse(kHorizon);
  const detail::FactoredHessian factored = detail::FactorHessian(qp.basis.hessian);
  double peak = 0.0;
  return detail::SolveWindowQp(g, qp.basis, factored, qp.residual, qp.reference, &peak, c.pinned, -bound, bound);
}

// The largest bound, from 0.95 of the bound-free optimum's largest command
// down, at which a command that the bound-free optimum carries past it ends
// strictly inside it; 0 when none does.
double ReleasingBound(const WindowQp& qp, const ExactnessCase& c, const Eigen::VectorXd& free, double largest) {
  for (double fraction = 0.95; fraction > 0.2; fraction -= 0.01) {
    const double bound = fraction * largest;
    const std::vector<double> u = WindowCommands(qp, c, bound);
    for (Eigen::Index i = 0; i < free.size(); ++i) {
      if (std::abs(free[i]) > bound && std::abs(u[static_cast<std::size_t>(i)]) < bound * (1.0 - 1e-6)) return bound;
    }
  }
  return 0.0;
}

// The bound of a case: beyond every command of the bound-free optimum, just
// below its largest one, at half of it, or where a broken bound is released.
double BoundFor(const WindowQp& qp, const ExactnessCase& c) {
  const Eigen::VectorXd free = qp.t * DenseKkt(qp, c.pinned, {}, {}).z;
  std::vector<double> sizes(free.data(), free.data() + free.size());
  for (double& v : sizes) v = std::abs(v);
  std::sort(sizes.rbegin(), sizes.rend());
  switch (c.bounds) {
    case Bounds::kNone:
      return 1.5 * sizes[0];
    case Bounds::kOne:
      return 0.5 * (sizes[0] + sizes[1]);
    case Bounds::kMany:
      return 0.6 * sizes[0];
    case Bounds::kReleasing:
      return ReleasingBound(qp, c, free, sizes[0]);
  }
  return 0.0;
}

class WindowExactness : public ::testing::TestWithParam<ExactnessCase> {};

TEST_P(WindowExactness, CommandsAreTheDenseKktOptimumOnTheirActiveSet) {
  const ExactnessCase& c = GetParam();
  const WindowQp qp = MakeWindow(c);
  const double bound = BoundFor(qp, c);
  ASSERT_GT(bound, 0.0) << "no bound the optimum releases";
  const Eigen::VectorXd u = ToEigen(WindowCommands(qp, c, bound));

  // The active set the window reports: commands at a bound.
  std::vector<Eigen::Index> held;
  Eigen::VectorXd held_values(kHorizon);
  for (Eigen::Index i = 0; i < u.size(); ++i) {
    ASSERT_LE(std::abs(u[i]), bound * (1.0 + 1e-12)) << "command " << i;
    if (std::abs(u[i]) >= bound * (1.0 - 1e-9)) {
      held_values[static_cast<Eigen::Index>(held.size())] = u[i] > 0.0 ? bound : -bound;
      held.push_back(i);
    }
  }
  switch (c.bounds) {
    case Bounds::kNone:
      EXPECT_TRUE(held.empty());
      break;
    case Bounds::kOne:
      EXPECT_EQ(held.size(), 1u);
      break;
    case Bounds::kMany:
      EXPECT_GE(held.size(), 5u);
      break;
    case Bounds::kReleasing:
      EXPECT_GE(held.size(), 1u);
      break;
  }
  if (c.pinned) {
    EXPECT_NEAR(u[0], 0.0, 1e-12);
  }

  const KktSolution kkt = DenseKkt(qp, c.pinned, held, held_values.head(static_cast<Eigen::Index>(held.size())));
  const Eigen::VectorXd expected = qp.t * kkt.z;
  EXPECT_LE((u - expected).cwiseAbs().maxCoeff(), 1e-9 * expected.cwiseAbs().maxCoeff());
  // The bounds push the commands inwards: positive multipliers hold upper
  // bounds, negative ones lower bounds.
  for (std::size_t i = 0; i < held.size(); ++i) {
    const double multiplier = kkt.multipliers[static_cast<Eigen::Index>(i)];
    EXPECT_GE(u[held[i]] > 0.0 ? multiplier : -multiplier, 0.0) << "command " << held[i];
  }
}

std::vector<ExactnessCase> Cases() {
  std::vector<ExactnessCase> cases;
  for (const char* mode : {"identity", "truncated_svd"}) {
    for (Bounds bounds : {Bounds::kNone, Bounds::kOne, Bounds::kMany, Bounds::kReleasing}) {
      for (bool pinned : {false, true}) {
        for (double lam_u : {1e-4, 1e-2, 1.0}) {
          // At lam_u = 1 the commands' own weight dominates H on the identity
          // basis: no bound that the bound-free optimum breaks is released.
          if (bounds == Bounds::kReleasing && lam_u == 1.0 && std::string(mode) == "identity") continue;
          cases.push_back({mode, bounds, pinned, lam_u});
        }
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowExactness, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<ExactnessCase>& info) {
                           std::ostringstream name;
                           name << info.param;
                           std::string text = name.str();
                           std::replace_if(text.begin(), text.end(), [](char ch) { return !std::isalnum(ch); }, '_');
                           return text;
                         });

}  // namespace
}  // namespace vantrel::joint_tracker
