#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <optional>

#include "vantrel/util/inverse_kinematics_report.h"

namespace vantrel::control::runtime {

/// One inverse-kinematics solution of a task-space sample.
struct TaskSpaceIkResult {
  /// The solution, one value per joint (rad or m).
  Eigen::VectorXd joint_positions_rad;
  /// How close the solution came, when the solver measures it. A result
  /// without a report counts as converged.
  std::optional<util::InverseKinematicsReport> report;
};

/// An inverse-kinematics solver that turns task-space samples into joint
/// vectors: the built-in damped least-squares solver
/// (`BuiltInTaskSpaceIkSolver`) or one a caller supplies.
///
/// `SolveTaskSpaceIkPath` calls `Solve` once per sample, in order, on the
/// caller's thread, and checks every result it gets back; exceptions thrown
/// by `Solve` reach the caller of the path solve unchanged.
class TaskSpaceIkSolver {
 public:
  virtual ~TaskSpaceIkSolver() = default;

  /// Number of joints of every seed and solution.
  virtual std::size_t JointCount() const = 0;

  /// One solution for `target`, starting from `seed`.
  ///
  /// @param target TCP position (3 entries, m) or position followed by an
  ///   orientation quaternion (7 entries: x, y, z, qx, qy, qz, qw), world
  ///   frame.
  /// @param seed `JointCount()` joint values: the previous sample's solution
  ///   or the path's initial joint vector.
  virtual TaskSpaceIkResult Solve(const Eigen::VectorXd& target, const Eigen::VectorXd& seed) = 0;

 protected:
  TaskSpaceIkSolver() = default;
  TaskSpaceIkSolver(const TaskSpaceIkSolver&) = default;
  TaskSpaceIkSolver& operator=(const TaskSpaceIkSolver&) = default;
};

}  // namespace vantrel::control::runtime
