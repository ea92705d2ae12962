#include "vantrel/control/runtime/built_in_task_space_ik_solver.h"

#include <Eigen/Geometry>
#include <utility>

#include "vantrel/native/error_types.h"

namespace vantrel::control::runtime {

BuiltInTaskSpaceIkSolver::BuiltInTaskSpaceIkSolver(const util::Dynamics& dynamics, util::DynamicsWorkspace& workspace,
                                                   TaskSpaceIkOptions options)
    : dynamics_(dynamics), workspace_(workspace), options_(std::move(options)) {}

std::size_t BuiltInTaskSpaceIkSolver::JointCount() const { return dynamics_.joint_count(); }

TaskSpaceIkResult BuiltInTaskSpaceIkSolver::Solve(const Eigen::VectorXd& target, const Eigen::VectorXd& seed) {
  if ((target.size() != 3 && target.size() != 7) || !target.allFinite()) {
    throw native::InvalidArgumentError("task-space IK target must be a finite 3- or 7-vector", "target");
  }
  if (static_cast<std::size_t>(seed.size()) != JointCount() || !seed.allFinite()) {
    throw native::InvalidArgumentError("task-space IK seed length or values are invalid", "seed_joint_positions_rad");
  }

  Eigen::VectorXd pose(7);
  if (target.size() == 7) {
    pose = target;
  } else {
    // The frame being solved keeps its own orientation at the seed. Taking
    // the TCP's orientation instead would, for a named link mounted at an
    // angle to the TCP, demand a rotation the position-only command never
    // asked for.
    const util::RowMajorMatrixXd transform = dynamics_.GetTransformationMatrix(seed, workspace_, options_.link_name);
    const Eigen::Quaterniond orientation(Eigen::Matrix3d(transform.topLeftCorner(3, 3)));
    pose << target, orientation.x(), orientation.y(), orientation.z(), orientation.w();
  }

  auto [joint_positions_rad, report] =
      dynamics_.GetInverseKinematics(pose, seed, workspace_, options_.joint_limits, options_.max_iters, options_.tol,
                                     options_.step_limit, options_.damping, options_.link_name);
  return TaskSpaceIkResult{std::move(joint_positions_rad), std::move(report)};
}

}  // namespace vantrel::control::runtime
