#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "vantrel/control/runtime/task_space_ik_solver.h"
#include "vantrel/util/dynamics.h"
#include "vantrel/util/dynamics_workspace.h"

namespace vantrel::control::runtime {

/// Settings of the built-in solver, handed to
/// `util::Dynamics::GetInverseKinematics` unchanged and checked there.
struct TaskSpaceIkOptions {
  /// (lower, upper) per joint; absent: the model's limits.
  std::optional<std::pair<Eigen::VectorXd, Eigen::VectorXd>> joint_limits;
  /// Upper bound on Newton iterations per sample.
  std::size_t max_iters = 200;
  /// Convergence threshold on the norm of the six-entry pose error (m and
  /// rad mixed), ≥ 0.
  double tol = 1e-8;
  /// Largest Euclidean norm of one joint step, ≥ 0.
  double step_limit = 0.1;
  /// Damping of the least-squares step, ≥ 0; 0 selects the pseudo-inverse.
  double damping = 0.001;
  /// The link to place; absent: the TCP.
  std::optional<std::string> link_name;
};

/// The damped least-squares inverse kinematics of `util::Dynamics` as a
/// task-space solver.
///
/// A 7-entry target is solved as a full pose. A 3-entry target keeps the
/// orientation that the solved frame (the options' link, else the TCP) has at
/// the seed, so a position-only path moves that frame without turning it.
/// Every `Solve` depends only on its arguments, the options and the model;
/// the workspace is scratch. The dynamics and workspace are referenced, not
/// owned: both must outlive the solver, and one solver with its workspace
/// serves one thread at a time.
class BuiltInTaskSpaceIkSolver final : public TaskSpaceIkSolver {
 public:
  /// Stores the references and the options; checks nothing. A workspace of
  /// another model is refused by the first `Solve`.
  BuiltInTaskSpaceIkSolver(const util::Dynamics& dynamics, util::DynamicsWorkspace& workspace,
                           TaskSpaceIkOptions options);

  /// The joint count of the dynamics.
  std::size_t JointCount() const override;

  /// @return the joint vector and, always present, its report; not
  ///   converging is reported, not thrown.
  /// @throws native::InvalidArgumentError "task-space IK target must be a
  ///   finite 3- or 7-vector" (field "target"), then "task-space IK seed
  ///   length or values are invalid" (field "seed_joint_positions_rad");
  ///   then every error of `GetTransformationMatrix` (3-entry target) and of
  ///   `GetInverseKinematics` (workspace of another model, invalid options,
  ///   zero target quaternion, unknown link).
  TaskSpaceIkResult Solve(const Eigen::VectorXd& target, const Eigen::VectorXd& seed) override;

  const TaskSpaceIkOptions& options() const { return options_; }

 private:
  const util::Dynamics& dynamics_;
  util::DynamicsWorkspace& workspace_;
  TaskSpaceIkOptions options_;
};

}  // namespace vantrel::control::runtime
