#pragma once

// How well a solved trajectory QP meets its constraints, measured on the
// solution and on the returned trajectory rather than taken from the solver.

#include <Eigen/Core>

#include "conic_constraints.h"
#include "vantrel/native/solver/result.h"
#include "vantrel/util/timing/joint_trajectory.h"
#include "vantrel/util/trajopt/traj_opt_report.h"
#include "vantrel/util/trajopt/trajectory_qp_request.h"

namespace vantrel::util::trajopt {

/// Refuses a solver result that cannot be turned into a plan: a solution of
/// other than `variable_count` entries, or one holding a non-finite value.
/// @throws std::runtime_error "Clarabel returned no usable primal solution:
///   <status>", with " (non-finite values)" appended for the second case.
void RequireUsableSolution(const native::solver::Result& result, Eigen::Index variable_count);

/// Row violations max(0, lower − r, r − upper) of r = rows.a·x, a
/// non-finite bound contributing nothing and a row that does not evaluate to
/// a finite value counting as violated without limit.
struct RowViolations {
  double max = 0.0;  ///< 0 without rows
  double l2 = 0.0;
};
RowViolations MeasureRowViolations(const control::shaper::detail::TwoSidedConstraintSet& rows,
                                   const Eigen::VectorXd& x);

/// Fills the limit-violation, integration-residual and boundary-residual
/// fields of `report` from `plan`, sampled dt seconds apart.
void MeasurePlan(const TrajectoryQpRequest& request, const timing::JointTrajectory& plan, double dt,
                 TrajOptReport& report);

}  // namespace vantrel::util::trajopt
