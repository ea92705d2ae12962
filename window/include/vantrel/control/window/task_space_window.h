#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <optional>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::window {

/// A task-space command turned into a shaped joint trajectory; N samples, J
/// joints, world frame, metres and seconds.
///
/// A plain record without invariants: trust it only after
/// `ValidateTaskSpaceShapedTrajectory`.
struct TaskSpaceShapedTrajectory {
  native::RowMajorMatrixXd positions;  ///< TCP positions [N, 3] (x, y, z), m
  /// TCP orientation quaternions [N, 4] in x, y, z, w order, when the command
  /// had orientations; not required to be of unit norm.
  std::optional<native::RowMajorMatrixXd> orientations;
  native::RowMajorMatrixXd velocities;           ///< TCP velocities [N, 3], m/s
  native::RowMajorMatrixXd accelerations;        ///< TCP accelerations [N, 3], m/s²
  native::RowMajorMatrixXd joint_positions;      ///< joint solution [N, J]
  native::RowMajorMatrixXd joint_velocities;     ///< its velocities [N, J]
  native::RowMajorMatrixXd joint_accelerations;  ///< its accelerations [N, J]
  Eigen::VectorXd time_s;                        ///< N sample times (s), non-decreasing
};

/// One window of a task-space shaped trajectory: its samples cover the
/// half-open global range [`start_index`, `stop_index`).
///
/// A plain record without invariants: trust it only after
/// `ValidateTaskSpaceShapedWindow`.
struct TaskSpaceShapedWindow {
  TaskSpaceShapedTrajectory trajectory;
  std::size_t start_index = 0;  ///< global index of the first sample
  std::size_t stop_index = 0;   ///< global index one past the last sample
  /// True for the window carrying the shaped tail after the last command
  /// sample.
  bool is_tail = false;
  double compute_time_s = 0.0;  ///< wall time (s) producing the window took
};

}  // namespace vantrel::control::window
