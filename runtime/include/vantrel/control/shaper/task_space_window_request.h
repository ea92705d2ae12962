#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <optional>

#include "vantrel/control/shaper/modal_inference_strategy.h"
#include "vantrel/control/shaper/residual_shaping_strategy.h"
#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::shaper {

/// One task-space command to be shaped, whole or as a stream of windows: the
/// TCP path, the inverse-kinematics seed, and how the path is blended and
/// ended. Metres, radians and seconds, world frame of the robot's root link.
///
/// A plain value record; copies are deep. Nothing is checked here; the
/// runtime that processes it refuses bad values.
struct TaskSpaceWindowRequest {
  /// TCP positions x, y, z [N, 3], optionally followed by an orientation
  /// quaternion x, y, z, w [N, 7].
  native::RowMajorMatrixXd command;
  /// Joint seed of the inverse kinematics, one value per joint.
  Eigen::VectorXd initial_joint_angles_rad;
  /// Sample times [N], nondecreasing; i × the sample time when absent.
  std::optional<Eigen::VectorXd> time_vector;
  /// Target weight of the shaped branch, in [0, 1].
  double vibration_shaping_weight = 1.0;
  /// One weight in [0, 1] per command row; replaces the single weight.
  std::optional<Eigen::VectorXd> vibration_shaping_weight_profile;
  /// Residual treatment of the end of the move; empty asks for none.
  std::optional<ResidualShapingStrategy> residual_shaping_strategy = ResidualShapingStrategy::ALIGNED_TAIL;
  /// Margin handed to target detection, s, finite and >= 0.
  double residual_transition_margin_s = 0.0;
  /// Window length, s; 0 makes one window of the whole trajectory.
  double window_s = 0.0;
  /// Windows made ready when the stream is created.
  std::size_t prefill_windows = 1;
  /// Append the shapers' delayed tail after the last sample.
  bool finalize_tail = true;
  /// Reset the shaping runtime before processing.
  bool reset_on_start = true;
  /// Fixed or adaptive modal parameters.
  ModalInferenceStrategy modal_inference_strategy = ModalInferenceStrategy::FIXED;
};

}  // namespace vantrel::control::shaper
