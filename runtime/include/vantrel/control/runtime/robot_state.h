#pragma once

#include <Eigen/Core>
#include <optional>

namespace vantrel::control::runtime {

/// One sampled robot configuration, the input of modal feature construction.
///
/// A plain record: nothing is checked until a service reads it (see
/// `ModalFeatureService`).
struct RobotState {
  /// One entry per public joint of the robot model, in its joint order (rad
  /// for revolute, m for prismatic joints).
  Eigen::VectorXd joint_angles;
  /// A measured TCP position in m, in the base frame of forward kinematics
  /// (3 entries). Absent: the position is computed from `joint_angles`.
  std::optional<Eigen::VectorXd> tcp_position;
};

}  // namespace vantrel::control::runtime
