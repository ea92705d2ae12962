/*
 * Judges a solved trajectory QP by evaluating its constraints again. RequireUsableSolution is the
 * gate: it throws unless the solution has the expected length and finite entries.
 * MeasureRowViolations then works on the raw decision vector against the assembled rows, while
 * MeasurePlan works on the sampled trajectory against the boxes and boundary vectors of the
 * request. A box or vector that was not requested measures 0, so a zero in the report does not
 * prove that a limit existed.
 */
#include "trajectory_qp_measures.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "motion_block.h"

namespace vantrel::util::trajopt {
namespace {

using Matrix = timing::JointTrajectory::Matrix;

double BoxViolation(const Matrix& values, const std::optional<timing::JointStateBox>& box) {
  return box ? control::shaper::detail::LargestBoxViolation(values, *box) : 0.0;
}

// Largest |x(k+1) − x(k) − dt/2·(dx(k) + dx(k+1))| of the trapezoidal rule.
double IntegrationResidual(const Matrix& x, const Matrix& dx, double dt) {
  const Eigen::Index steps = x.rows() - 1;
  // A single sample has no step, and maxCoeff needs at least one coefficient.
  if (steps < 1) return 0.0;
  // With dt = 0.1, x going from 0 to 0.1 and dx from 0 to 2 leave 0.1 − 0.05·2 = 0.
  return (x.bottomRows(steps) - x.topRows(steps) - 0.5 * dt * (dx.topRows(steps) + dx.bottomRows(steps)))
      .cwiseAbs()
      .maxCoeff();
}

double BoundaryResidual(const std::optional<Eigen::VectorXd>& given, const Matrix& values, Eigen::Index row) {
  if (!given) return 0.0;
  return (values.row(row).transpose() - *given).cwiseAbs().maxCoeff();
}

}  // namespace

void RequireUsableSolution(const native::solver::Result& result, Eigen::Index variable_count) {
  // An empty vector passes allFinite, so this comparison is what catches a missing solution.
  if (result.solution.size() != variable_count) {
    throw std::runtime_error("Clarabel returned no usable primal solution: " + result.status);
  }
  if (!result.solution.allFinite()) {
    throw std::runtime_error("Clarabel returned no usable primal solution: " + result.status + " (non-finite values)");
  }
}

RowViolations MeasureRowViolations(const control::shaper::detail::TwoSidedConstraintSet& rows,
                                   const Eigen::VectorXd& x) {
  const Eigen::VectorXd r = rows.a * x;
  RowViolations violations;
  double sum_of_squares = 0.0;
  for (Eigen::Index i = 0; i < r.size(); ++i) {
    // max(0, NaN) would read as satisfied.
    double v = std::numeric_limits<double>::infinity();
    if (std::isfinite(r[i])) {
      // With bounds [0, 1], r = 1.5 gives 0 from the lower side and 0.5 from the upper.
      v = 0.0;
      if (std::isfinite(rows.lower[i])) v = std::max(v, rows.lower[i] - r[i]);
      if (std::isfinite(rows.upper[i])) v = std::max(v, r[i] - rows.upper[i]);
    }
    // One row without a finite value makes both max and l2 infinite.
    violations.max = std::max(violations.max, v);
    sum_of_squares += v * v;
  }
  violations.l2 = std::sqrt(sum_of_squares);
  return violations;
}

void MeasurePlan(const TrajectoryQpRequest& request, const timing::JointTrajectory& plan, double dt,
                 TrajOptReport& report) {
  const Matrix& p = plan.positions;
  const Matrix& v = plan.velocities();
  const Matrix& a = plan.accelerations();
  report.max_position_limit_violation_rad = BoxViolation(p, request.limits.q);
  report.max_velocity_limit_violation_rad_s = BoxViolation(v, request.limits.qd);
  report.max_acceleration_limit_violation_rad_s2 = BoxViolation(a, request.limits.qdd);
  report.max_jerk_limit_violation_rad_s3 = BoxViolation(plan.jerks(), request.limits.qddd);
  report.max_position_dynamics_residual_rad = IntegrationResidual(p, v, dt);
  report.max_velocity_dynamics_residual_rad_s = IntegrationResidual(v, a, dt);
  const Eigen::Index last = p.rows() - 1;
  // One maximum over positions, velocities and accelerations, so its unit depends on which is
  // worst.
  report.max_boundary_residual = std::max({BoundaryResidual(request.q0, p, 0), BoundaryResidual(request.qd0, v, 0),
                                           BoundaryResidual(request.qdd0, a, 0), BoundaryResidual(request.q1, p, last),
                                           BoundaryResidual(request.qd1, v, last),
                                           BoundaryResidual(request.qdd1, a, last)});
}

}  // namespace vantrel::util::trajopt
