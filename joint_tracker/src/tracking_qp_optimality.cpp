/*
 * Decides whether a point is an optimum of the bounded, optionally pinned QP, and uses that test
 * to choose what can be kept from a solve that ended uncertified. MeetsOptimalityConditions checks
 * the commands against the bounds and the pin, then folds the multipliers it keeps into the
 * stationarity residual. UncertifiedSolvePoint offers it the solver's point first and a point
 * built from H's factor second, and returns nothing when neither passes.
 */
#include "tracking_qp_optimality.h"

#include <algorithm>
#include <cmath>

#include "vantrel/joint_tracker/detail/matrix_operations.h"

namespace vantrel::joint_tracker::detail {

Eigen::Index CommandCount(const TrackingQpTerms& qp) {
  return qp.constraint ? static_cast<Eigen::Index>(qp.constraint->rows) : qp.gradient.size();
}

Eigen::VectorXd Commands(const TrackingQpTerms& qp, const Eigen::Ref<const Eigen::VectorXd>& z) {
  if (!qp.constraint) {
    return z;
  }
  return AsEigen(*qp.constraint) * z;
}

double LargestMagnitude(const Eigen::Ref<const Eigen::VectorXd>& v) {
  // Eigen's maxCoeff needs at least one coefficient, so the empty vector is answered separately.
  return v.size() == 0 ? 0.0 : v.cwiseAbs().maxCoeff();
}

bool MeetsOptimalityConditions(const TrackingQpTerms& qp, const Eigen::Ref<const Eigen::VectorXd>& z,
                               const Eigen::Ref<const Eigen::VectorXd>& bound_multipliers) {
  const Eigen::Index n = qp.gradient.size();
  const Matrix* t = qp.constraint;
  const Eigen::Index m = CommandCount(qp);
  if (z.size() != n || bound_multipliers.size() != m || qp.hessian.size() != n || !z.allFinite() ||
      !bound_multipliers.allFinite()) {
    return false;
  }
  if (t && (static_cast<Eigen::Index>(t->cols) != n || t->data.size() != t->rows * t->cols)) {
    return false;
  }
  const Eigen::VectorXd commands = Commands(qp, z);
  const double slack = kTrackingQpBoundTolerance * std::max({1.0, std::abs(qp.lower), std::abs(qp.upper)});
  Eigen::VectorXd held = Eigen::VectorXd::Zero(m);
  for (Eigen::Index i = 0; i < m; ++i) {
    const double command = commands[i];
    // Negated so that a NaN command, for which both comparisons are false, is rejected too.
    if (!(command >= qp.lower - slack && command <= qp.upper + slack)) {
      return false;
    }
    const double multiplier = bound_multipliers[i];
    // With bounds −1 and 1, a multiplier of 0.3 on a command at 0.5 is dropped, so the residual
    // has to vanish without it.
    if ((multiplier > 0.0 && command >= qp.upper - slack) || (multiplier < 0.0 && command <= qp.lower + slack)) {
      held[i] = multiplier;
    }
  }
  const Eigen::VectorXd curvature = qp.hessian.matrix * z;
  Eigen::VectorXd residual = curvature + qp.gradient;
  residual += t ? Eigen::VectorXd(AsEigen(*t).transpose() * held) : held;
  if (qp.equality_row) {
    if (static_cast<Eigen::Index>(qp.equality_row->size()) != n) {
      return false;
    }
    const Eigen::Map<const Eigen::VectorXd> row(qp.equality_row->data(), n);
    if (!(std::abs(row.dot(z)) <= kTrackingQpBoundTolerance * std::max(1.0, LargestMagnitude(commands)))) {
      return false;
    }
    // Removing the projection onto the row equals adding μ·s with μ = −(s·r)/‖s‖². A zero row has
    // no direction to remove and would divide by zero.
    if (const double norm = row.squaredNorm(); norm > 0.0) {
      residual -= (row.dot(residual) / norm) * row;
    }
  }
  const double scale = std::max({1.0, LargestMagnitude(qp.gradient), LargestMagnitude(curvature)});
  return LargestMagnitude(residual) <= kTrackingQpStationarityTolerance * scale;
}

std::optional<Eigen::VectorXd> UncertifiedSolvePoint(const TrackingQpTerms& qp, const native::solver::Result& result,
                                                     Eigen::Index upper_bound_rows,
                                                     const Eigen::Ref<const Eigen::VectorXd>& unconstrained) {
  const Eigen::Index n = qp.gradient.size();
  const Eigen::Index m = CommandCount(qp);
  // With upper_bound_rows = 1 and m = 3 the duals must reach index 6: 1 to 3 belong to the upper
  // bounds, 4 to 6 to the lower ones.
  if (result.solution.size() >= n && upper_bound_rows >= 0 && result.dual.size() >= upper_bound_rows + 2 * m) {
    const Eigen::VectorXd multipliers =
        result.dual.segment(upper_bound_rows, m) - result.dual.segment(upper_bound_rows + m, m);
    if (MeetsOptimalityConditions(qp, result.solution.head(n), multipliers)) {
      return Eigen::VectorXd(result.solution.head(n));
    }
  }
  if (unconstrained.size() != n || qp.hessian.size() != n) {
    return std::nullopt;
  }
  Eigen::VectorXd z = unconstrained;
  // A row of another length is not applied here; the check below then rejects the point.
  if (qp.equality_row && static_cast<Eigen::Index>(qp.equality_row->size()) == n) {
    const Eigen::Map<const Eigen::VectorXd> row(qp.equality_row->data(), n);
    const Eigen::VectorXd direction = qp.hessian.cholesky.solve(row);
    // direction is H⁻¹s, so the step lowers s·z by exactly its current value and lands on the pin.
    if (const double curvature = row.dot(direction); curvature > 0.0) {
      z -= (row.dot(z) / curvature) * direction;
    }
  }
  if (MeetsOptimalityConditions(qp, z, Eigen::VectorXd::Zero(m))) {
    return z;
  }
  return std::nullopt;
}

}  // namespace vantrel::joint_tracker::detail
