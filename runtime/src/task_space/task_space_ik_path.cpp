/*
 * Solves inverse kinematics for a whole command, one sample after another. The command and the
 * initial joints are checked first; then each sample becomes a target for the solver, and its
 * solution is stored as a row and reused as the seed of the next solve. Samples must therefore run
 * in order, and an error at one of them discards the whole path.
 */
#include "vantrel/control/runtime/task_space_ik_path.h"

#include <cmath>
#include <string>

#include "position_matrix_check.h"
#include "vantrel/native/error_types.h"

namespace vantrel::control::runtime {
namespace {

// Commands reach the path solve normalised; anything further off than
// rounding was never normalised, and solving it would silently reinterpret
// the caller's orientation.
constexpr double kUnitNormTolerance = 1e-12;

// A norm of 1.001 is refused here, not rescaled. The row count must equal that of the positions,
// because the solve loop reads both with one index.
void ValidateOrientations(const native::RowMajorMatrixXd& orientations, Eigen::Index sample_count) {
  if (orientations.rows() != sample_count || orientations.cols() != 4 || !orientations.allFinite()) {
    throw native::InvalidArgumentError("command orientations must be finite and shaped (N, 4)",
                                       "command.orientations_xyzw");
  }
  for (Eigen::Index row = 0; row < sample_count; ++row) {
    if (std::abs(orientations.row(row).norm() - 1.0) > kUnitNormTolerance) {
      throw native::InvalidArgumentError("command orientations must be normalized", "command.orientations_xyzw");
    }
  }
}

}  // namespace

TaskSpaceIkPath SolveTaskSpaceIkPath(const TaskSpaceCommand& command,
                                     const Eigen::VectorXd& initial_joint_positions_rad, TaskSpaceIkSolver& solver,
                                     bool require_convergence) {
  ValidatePositionMatrix(command.positions_m, "command.positions_m");
  const Eigen::Index sample_count = command.positions_m.rows();
  if (command.orientations_xyzw) ValidateOrientations(*command.orientations_xyzw, sample_count);
  const std::size_t joint_count = solver.JointCount();
  if (joint_count == 0 || static_cast<std::size_t>(initial_joint_positions_rad.size()) != joint_count ||
      !initial_joint_positions_rad.allFinite()) {
    throw native::InvalidArgumentError("initial joint seed length or values are invalid",
                                       "initial_joint_positions_rad");
  }

  TaskSpaceIkPath path;
  path.joint_positions_rad.resize(sample_count, static_cast<Eigen::Index>(joint_count));
  path.ik_reports.reserve(static_cast<std::size_t>(sample_count));
  Eigen::VectorXd seed = initial_joint_positions_rad;
  // One buffer serves all samples, and its length tells the solver the kind of target: 3 for
  // position only, 7 for position then quaternion. Head and tail fill it without overlap.
  Eigen::VectorXd target(command.orientations_xyzw ? 7 : 3);
  for (Eigen::Index i = 0; i < sample_count; ++i) {
    target.head<3>() = command.positions_m.row(i).transpose();
    if (command.orientations_xyzw) target.tail<4>() = command.orientations_xyzw->row(i).transpose();

    TaskSpaceIkResult result = solver.Solve(target, seed);
    // The solver is supplied by the caller, so its result is checked before it is stored or
    // becomes a seed. `seed` keeps the joint count as its length throughout, which makes it the
    // reference for the size.
    if (result.joint_positions_rad.size() != seed.size()) {
      throw native::InvalidArgumentError("ik_solver returned joint vector with wrong shape", "ik_solver");
    }
    if (!result.joint_positions_rad.allFinite()) {
      throw native::InvalidArgumentError("ik_solver returned non-finite joint angles", "ik_solver");
    }
    // A result without a report passes even when convergence is required. When it is not required,
    // an unconverged solution is kept and also seeds the next sample.
    if (require_convergence && result.report && !result.report->converged) {
      throw native::Error(native::ErrorCode::NotConverged,
                          "task-space IK did not converge at sample " + std::to_string(i), "ik_solver");
    }
    // The row is copied before the vector is moved into `seed`; in the other order there would be
    // nothing left to copy.
    path.joint_positions_rad.row(i) = result.joint_positions_rad.transpose();
    seed = std::move(result.joint_positions_rad);
    path.ik_reports.push_back(std::move(result.report));
  }
  return path;
}

}  // namespace vantrel::control::runtime
