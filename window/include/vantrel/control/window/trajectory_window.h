#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <optional>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::window {

/// One raw window of a joint command, as the windowing service hands it to
/// shaping.
///
/// Rows are samples, columns joints; the rows cover the half-open global
/// sample range [`start_index`, `stop_index`). A plain record without
/// invariants: trust it only after `ValidateTrajectoryWindow`.
struct TrajectoryWindow {
  native::RowMajorMatrixXd command;  ///< raw joint command [samples, joints]
  /// Per-sample runtime states: empty, or one row per command row (any
  /// column count).
  native::RowMajorMatrixXd states;
  native::RowMajorMatrixXd command_velocity;      ///< shape of `command`
  native::RowMajorMatrixXd command_acceleration;  ///< shape of `command`
  Eigen::VectorXd time_s;                         ///< one time stamp (s) per command row
  std::size_t start_index = 0;                    ///< global index of the first row
  std::size_t stop_index = 0;                     ///< global index one past the last row
  /// Per-sample vibration-shaping weight in [0, 1], one per command row.
  std::optional<Eigen::VectorXd> vibration_shaping_weight_profile;
  /// Whether the window is to be shaped.
  bool should_shape = true;
};

/// One shaped output window in joint space, as a window handle hands it out.
///
/// A plain record without invariants: trust it only after
/// `ValidateShapedTrajectoryWindow`.
struct ShapedTrajectoryWindow {
  native::RowMajorMatrixXd positions;      ///< shaped positions [samples, joints]
  native::RowMajorMatrixXd velocities;     ///< shape of `positions`, per second
  native::RowMajorMatrixXd accelerations;  ///< shape of `positions`, per second squared
  Eigen::VectorXd time_s;                  ///< one time stamp (s) per row
  std::size_t start_index = 0;             ///< global index of the first row
  std::size_t stop_index = 0;              ///< global index one past the last row
  /// True for the window carrying the shaped tail after the last command
  /// sample.
  bool is_tail = false;
  double compute_time_s = 0.0;  ///< wall time (s) producing the window took
};

}  // namespace vantrel::control::window
