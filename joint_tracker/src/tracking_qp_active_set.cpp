#include "tracking_qp_active_set.h"

#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>

#include "vantrel/joint_tracker/detail/matrix_operations.h"

namespace vantrel::joint_tracker::detail {

namespace {

// The equality rows C (as columns Cᵀ) and right-hand side d of an active set:
// the pinned row first, then the rows of T that the set holds, in order.
struct ActiveRows {
  Eigen::MatrixXd transposed;           ///< Cᵀ, n×k
  Eigen::VectorXd values;               ///< d, k values
  std::vector<Eigen::Index> commands;   ///< the command of each bound row
  Eigen::Index pinned = 0;              ///< 1 when the first row is the pin
};

ActiveRows RowsOf(const TrackingQpTerms& qp, const std::vector<BoundSide>& active) {
  const Eigen::Index n = qp.gradient.size();
  ActiveRows rows;
  rows.pinned = qp.equality_row ? 1 : 0;
  for (std::size_t i = 0; i < active.size(); ++i) {
    if (active[i] != BoundSide::kFree) rows.commands.push_back(static_cast<Eigen::Index>(i));
  }
  const Eigen::Index k = rows.pinned + static_cast<Eigen::Index>(rows.commands.size());
  rows.transposed.setZero(n, k);
  rows.values.setZero(k);
  if (qp.equality_row) {
    rows.transposed.col(0) = Eigen::Map<const Eigen::VectorXd>(qp.equality_row->data(), n);
  }
  for (std::size_t r = 0; r < rows.commands.size(); ++r) {
    const Eigen::Index i = rows.commands[r];
    const Eigen::Index column = rows.pinned + static_cast<Eigen::Index>(r);
    if (qp.constraint) {
      rows.transposed.col(column) = AsEigen(*qp.constraint).row(i).transpose();
    } else {
      rows.transposed(i, column) = 1.0;
    }
    rows.values[column] = active[static_cast<std::size_t>(i)] == BoundSide::kUpper ? qp.upper : qp.lower;
  }
  return rows;
}

// The index of the one non-zero entry of a pinned row that is a unit row
// (the identity basis's pin), or -1.
Eigen::Index UnitPinIndex(const TrackingQpTerms& qp) {
  if (!qp.equality_row) {
    return -1;
  }
  Eigen::Index index = -1;
  for (std::size_t j = 0; j < qp.equality_row->size(); ++j) {
    const double value = (*qp.equality_row)[j];
    if (value == 0.0) continue;
    if (index >= 0) return -1;
    index = static_cast<Eigen::Index>(j);
  }
  return index;
}

// With T the identity and many commands held, it is cheaper to fix the held
// commands (and the pinned one) and factor the free block H_FF than to solve
// with H's factor against every held row: (n − k)³/3 against n²·k.
bool EliminationIsCheaper(Eigen::Index n, Eigen::Index k) {
  const double free = static_cast<double>(n - k);
  return free * free * free / 3.0 < static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(k);
}

// Identity T: the held commands take their bounds, the pinned one 0, and the
// free ones solve H_FF·z_F = −q_F − H_FA·z_A (one refinement step); a held
// command's multiplier is what stationarity leaves on its row.
std::optional<ActiveSetPoint> SolveByElimination(const TrackingQpTerms& qp, const std::vector<BoundSide>& active,
                                                 Eigen::Index pin) {
  const Eigen::Index n = qp.gradient.size();
  Eigen::VectorXd z = Eigen::VectorXd::Zero(n);
  std::vector<Eigen::Index> free;
  for (Eigen::Index i = 0; i < n; ++i) {
    const BoundSide side = active[static_cast<std::size_t>(i)];
    if (i == pin) continue;
    if (side == BoundSide::kFree) {
      free.push_back(i);
    } else {
      z[i] = side == BoundSide::kUpper ? qp.upper : qp.lower;
    }
  }
  const auto f = static_cast<Eigen::Index>(free.size());
  const Eigen::MatrixXd& h = qp.hessian.matrix;
  if (f > 0) {
    Eigen::MatrixXd block(f, f);
    Eigen::VectorXd rhs(f);
    const Eigen::VectorXd coupling = h * z;
    for (Eigen::Index b = 0; b < f; ++b) {
      for (Eigen::Index a = 0; a < f; ++a) block(a, b) = h(free[a], free[b]);
      rhs[b] = -qp.gradient[free[b]] - coupling[free[b]];
    }
    const Eigen::LLT<Eigen::MatrixXd> factor(block);
    if (factor.info() != Eigen::Success) {
      return std::nullopt;
    }
    Eigen::VectorXd z_free = factor.solve(rhs);
    z_free += factor.solve(rhs - block * z_free);
    for (Eigen::Index a = 0; a < f; ++a) z[free[a]] = z_free[a];
  }
  if (!z.allFinite()) {
    return std::nullopt;
  }
  const Eigen::VectorXd stationarity = h * z + qp.gradient;
  ActiveSetPoint point{std::move(z), Eigen::VectorXd::Zero(n)};
  for (Eigen::Index i = 0; i < n; ++i) {
    if (i != pin && active[static_cast<std::size_t>(i)] != BoundSide::kFree) {
      point.bound_multipliers[i] = -stationarity[i];
    }
  }
  return point;
}

}  // namespace

std::optional<ActiveSetPoint> SolveOnActiveSet(const TrackingQpTerms& qp, const std::vector<BoundSide>& active,
                                               const Eigen::Ref<const Eigen::VectorXd>& unconstrained) {
  const Eigen::Index n = qp.gradient.size();
  const Eigen::Index m = CommandCount(qp);
  if (static_cast<Eigen::Index>(active.size()) != m || unconstrained.size() != n || qp.hessian.size() != n ||
      (qp.equality_row && static_cast<Eigen::Index>(qp.equality_row->size()) != n)) {
    return std::nullopt;
  }
  const Eigen::Index held = std::count_if(active.begin(), active.end(), [](BoundSide side) {
    return side != BoundSide::kFree;
  });
  if (!qp.constraint) {
    const Eigen::Index pin = UnitPinIndex(qp);
    if (pin >= 0 && active[static_cast<std::size_t>(pin)] != BoundSide::kFree) {
      return std::nullopt;  // the pin and a bound on the same command
    }
    if ((pin >= 0 || !qp.equality_row) && EliminationIsCheaper(n, held + (pin >= 0 ? 1 : 0))) {
      return SolveByElimination(qp, active, pin);
    }
  }
  const auto& factor = qp.hessian.cholesky;
  const ActiveRows rows = RowsOf(qp, active);
  const Eigen::Index k = rows.values.size();
  if (k == 0) {
    return ActiveSetPoint{Eigen::VectorXd(unconstrained), Eigen::VectorXd::Zero(m)};
  }
  // C·H⁻¹·Cᵀ = WᵀW with W = L⁻¹Cᵀ; nearly dependent rows (more held rows of
  // a basis than it has directions) leave it singular.
  const Eigen::MatrixXd w = factor.matrixL().solve(rows.transposed);
  const Eigen::LLT<Eigen::MatrixXd> schur(w.transpose() * w);
  if (schur.info() != Eigen::Success || !(schur.rcond() > 1e-13)) {
    return std::nullopt;
  }
  // The KKT system H·z + Cᵀν = a, C·z = b from H⁻¹a.
  const auto solve = [&](const Eigen::VectorXd& h_inverse_a, const Eigen::VectorXd& b, Eigen::VectorXd& z,
                         Eigen::VectorXd& nu) {
    nu = schur.solve(rows.transposed.transpose() * h_inverse_a - b);
    z = h_inverse_a - factor.matrixU().solve(w * nu);
  };
  Eigen::VectorXd z;
  Eigen::VectorXd nu;
  solve(unconstrained, rows.values, z, nu);
  // One refinement step against H as given, not as factored: the Schur
  // complement squares what the factor alone leaves (z₀ = −H⁻¹q, used as it
  // is without rows, is accurate to cond(H)·ε, which lam_u·I caps).
  const Eigen::VectorXd stationarity = -qp.gradient - qp.hessian.matrix * z - rows.transposed * nu;
  const Eigen::VectorXd feasibility = rows.values - rows.transposed.transpose() * z;
  Eigen::VectorXd dz;
  Eigen::VectorXd dnu;
  solve(factor.solve(stationarity), feasibility, dz, dnu);
  z += dz;
  nu += dnu;
  if (!z.allFinite() || !nu.allFinite()) {
    return std::nullopt;
  }
  ActiveSetPoint point{std::move(z), Eigen::VectorXd::Zero(m)};
  for (std::size_t r = 0; r < rows.commands.size(); ++r) {
    point.bound_multipliers[rows.commands[r]] = nu[rows.pinned + static_cast<Eigen::Index>(r)];
  }
  return point;
}

std::vector<BoundSide> ActiveSetOfSolverPoint(const TrackingQpTerms& qp, const Eigen::Ref<const Eigen::VectorXd>& z,
                                              const Eigen::Ref<const Eigen::VectorXd>& upper_row_multipliers,
                                              const Eigen::Ref<const Eigen::VectorXd>& lower_row_multipliers) {
  const Eigen::Index m = CommandCount(qp);
  std::vector<BoundSide> active(static_cast<std::size_t>(m), BoundSide::kFree);
  if (z.size() != qp.gradient.size() || upper_row_multipliers.size() != m || lower_row_multipliers.size() != m) {
    return active;
  }
  const Eigen::VectorXd commands = Commands(qp, z);
  for (Eigen::Index i = 0; i < m; ++i) {
    const double upper_margin = upper_row_multipliers[i] - (qp.upper - commands[i]);
    const double lower_margin = lower_row_multipliers[i] - (commands[i] - qp.lower);
    if (upper_margin > 0.0 && upper_margin >= lower_margin) {
      active[static_cast<std::size_t>(i)] = BoundSide::kUpper;
    } else if (lower_margin > 0.0) {
      active[static_cast<std::size_t>(i)] = BoundSide::kLower;
    }
  }
  return active;
}

std::optional<Eigen::VectorXd> PolishOnActiveSet(const TrackingQpTerms& qp, std::vector<BoundSide> active,
                                                 const Eigen::Ref<const Eigen::VectorXd>& unconstrained) {
  for (int step = 0; step < kActiveSetPolishSteps; ++step) {
    std::optional<ActiveSetPoint> point = SolveOnActiveSet(qp, active, unconstrained);
    if (!point) {
      return std::nullopt;
    }
    const Eigen::VectorXd commands = Commands(qp, point->z);
    // H·z = −q − Tᵀλ on the set, so max(‖q‖∞, ‖λ‖∞) stands in for the
    // check's scale without another product with H.
    const double sign_slack =
        kTrackingQpStationarityTolerance *
        std::max({1.0, LargestMagnitude(qp.gradient), LargestMagnitude(point->bound_multipliers)});
    bool changed = false;
    for (std::size_t i = 0; i < active.size(); ++i) {
      const auto row = static_cast<Eigen::Index>(i);
      const double multiplier = point->bound_multipliers[row];
      BoundSide& side = active[i];
      if ((side == BoundSide::kUpper && multiplier < -sign_slack) ||
          (side == BoundSide::kLower && multiplier > sign_slack)) {
        side = BoundSide::kFree;
        changed = true;
      } else if (side == BoundSide::kFree && commands[row] > qp.upper) {
        side = BoundSide::kUpper;
        changed = true;
      } else if (side == BoundSide::kFree && commands[row] < qp.lower) {
        side = BoundSide::kLower;
        changed = true;
      }
    }
    if (!changed) {
      if (MeetsOptimalityConditions(qp, point->z, point->bound_multipliers)) {
        return std::move(point->z);
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<Eigen::VectorXd> OptimumFromFactor(const TrackingQpTerms& qp,
                                                 const Eigen::Ref<const Eigen::VectorXd>& unconstrained) {
  const Eigen::Index m = CommandCount(qp);
  std::optional<ActiveSetPoint> point =
      SolveOnActiveSet(qp, std::vector<BoundSide>(static_cast<std::size_t>(m), BoundSide::kFree), unconstrained);
  if (!point) {
    return std::nullopt;
  }
  const Eigen::VectorXd commands = Commands(qp, point->z);
  std::vector<BoundSide> broken(static_cast<std::size_t>(m), BoundSide::kFree);
  bool any_broken = false;
  for (Eigen::Index i = 0; i < m; ++i) {
    if (commands[i] > qp.upper || commands[i] < qp.lower) {
      broken[static_cast<std::size_t>(i)] = commands[i] > qp.upper ? BoundSide::kUpper : BoundSide::kLower;
      any_broken = true;
    }
  }
  if (any_broken) {
    return PolishOnActiveSet(qp, std::move(broken), unconstrained);
  }
  if (!MeetsOptimalityConditions(qp, point->z, point->bound_multipliers)) {
    return std::nullopt;
  }
  return std::move(point->z);
}

}  // namespace vantrel::joint_tracker::detail
