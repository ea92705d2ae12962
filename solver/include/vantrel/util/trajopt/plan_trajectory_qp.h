#pragma once

#include <utility>

#include "vantrel/util/timing/joint_trajectory.h"
#include "vantrel/util/trajopt/traj_opt_report.h"
#include "vantrel/util/trajopt/trajectory_qp_request.h"
#include "vantrel/util/trajopt/trajectory_qp_workspace.h"

namespace vantrel::util::trajopt {

/// Plans the joint trajectory of `request` by one convex QP over the
/// positions, velocities and accelerations of every sample, solved by
/// Clarabel with default settings.
///
/// With `workspace`, the workspace's cached solver is reused when the
/// problem has the shape of its last plan and rebuilt otherwise, and exactly
/// one of its counts grows per plan that reaches the solver; without one,
/// every plan builds and frees its own solver. The request is never modified.
///
/// @returns the plan on the request's grid (N samples from time 0, period
///   dt; jerks are the forward differences of the accelerations, the last
///   row repeating the one before it) and its report, whose violation fields
///   are measured on that plan.
/// @throws std::invalid_argument for every fault of the request, before
///   anything is assembled and with the workspace untouched: the texts of
///   `ResolveGrid`, `ValidateBoundaryVector`, `ValidateLimitBox` and
///   `ValidatePositionCost`, and "w_acc must be finite and nonnegative." (and
///   the same for "w_jerk" and "w_track"), "additional_position_costs cannot
///   be supplied when feasible_only is True.", "w_track requires
///   qtraj_ref.", "Provide qtraj_ref or at least one constraint.",
///   "<source> must have at least one joint." when the field that gives n
///   (qtraj_ref, a boundary vector or "limits.<box>") has no entries, and
///   "N is too large for the 32-bit sparse indices of the QP ..." (or
///   "qtraj_ref is too large ...") when the problem could not be indexed; a
///   moved-from `workspace` is refused with "workspace was moved from and
///   holds no solver cache".
/// @throws std::runtime_error "Trajectory optimization failed with status:
///   <status>\n Try increasing N, increasing dt, or relaxing constraints"
///   followed by ", including jerk limits." with a jerk box and "." without,
///   for any status but "Solved" and "AlmostSolved"; "Clarabel returned no
///   usable primal solution: <status>" when an accepted solution has the
///   wrong length or holds a non-finite value; and the conic solver bridge's
///   own errors.
std::pair<timing::JointTrajectory, TrajOptReport> PlanTrajectoryQp(const TrajectoryQpRequest& request,
                                                                  TrajectoryQpWorkspace* workspace);

}  // namespace vantrel::util::trajopt
