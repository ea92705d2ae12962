#pragma once

#include <Eigen/Core>
#include <cstddef>

namespace vantrel::util {

/// How close an inverse-kinematics solve came to its target, measured at the
/// joint vector it returned. Not converging is reported here, never thrown.
struct InverseKinematicsReport {
  /// Target position − reached position, world frame, m (3 entries).
  Eigen::VectorXd position_error;
  /// Rotation vector log(R_target · R_reachedᵀ), world frame, rad (3 entries).
  Eigen::VectorXd rotation_error;
  /// Euclidean norm of `position_error`, m.
  double position_error_mag = 0.0;
  /// Euclidean norm of `rotation_error`, rad.
  double rotation_error_mag = 0.0;
  /// Iterations that ended in a step; `max_iters` when not converged.
  std::size_t num_iterations = 0;
  /// Whether the six-entry pose error fell strictly below the tolerance.
  bool converged = false;
};

}  // namespace vantrel::util
