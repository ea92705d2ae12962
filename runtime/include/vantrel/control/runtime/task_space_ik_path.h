#pragma once

#include <optional>
#include <vector>

#include "vantrel/control/runtime/task_space_command.h"
#include "vantrel/control/runtime/task_space_ik_solver.h"
#include "vantrel/native/row_major_matrix.h"
#include "vantrel/util/inverse_kinematics_report.h"

namespace vantrel::control::runtime {

/// The joint path of a task-space command.
struct TaskSpaceIkPath {
  /// N × J: row i solves command sample i.
  native::RowMajorMatrixXd joint_positions_rad;
  /// Element i: the report the solver returned for sample i, if any.
  std::vector<std::optional<util::InverseKinematicsReport>> ik_reports;
};

/// Solves the samples of `command` in order through `solver`, seeding each
/// with the previous sample's solution and the first with
/// `initial_joint_positions_rad`, so that the path stays on one branch of the
/// robot's kinematics. A sample's target is its position (3 entries) or its
/// position followed by its orientation (7 entries).
///
/// The command is expected as `NormalizeTaskSpaceCommand` gives it: it is
/// checked, not normalised. Every solver result is checked before it seeds
/// the next sample. A result without a report is never non-converged.
///
/// @param require_convergence refuse the path at the first sample whose
///   report says it did not converge; when false such a sample stays in the
///   path with its report.
/// @throws native::InvalidArgumentError, in this order:
///   "command.positions_m must be a nonempty finite matrix shaped (N, 3)"
///   (field "command.positions_m"); "command orientations must be finite and
///   shaped (N, 4)", "command orientations must be normalized" (a row norm
///   off 1 by more than 1e-12; field "command.orientations_xyzw"); "initial
///   joint seed length or values are invalid" (a solver without joints, or a
///   seed of another length or not finite; field
///   "initial_joint_positions_rad"); per sample "ik_solver returned joint
///   vector with wrong shape", "ik_solver returned non-finite joint angles"
///   (field "ik_solver").
/// @throws native::Error code NotConverged "task-space IK did not converge at
///   sample <i>" (field "ik_solver") when convergence is required.
/// Exceptions of `solver.Solve` pass through unchanged; a failure discards the
/// partial path.
TaskSpaceIkPath SolveTaskSpaceIkPath(const TaskSpaceCommand& command,
                                     const Eigen::VectorXd& initial_joint_positions_rad, TaskSpaceIkSolver& solver,
                                     bool require_convergence);

}  // namespace vantrel::control::runtime
