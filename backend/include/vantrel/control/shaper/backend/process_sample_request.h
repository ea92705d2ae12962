#pragma once

#include <Eigen/Core>
#include <optional>

#include "vantrel/control/shaper/modal_inference_strategy.h"

namespace vantrel::control::shaper::backend {

/// One command sample to be shaped by `ShaperCore::ProcessSample`. J is the
/// session's `num_joints`; radians (metres for prismatic joints), seconds.
struct ProcessSampleRequest {
  /// Commanded positions [J].
  Eigen::VectorXd command_rad;
  /// Commanded velocities [J]; estimated from the previous sample when absent.
  std::optional<Eigen::VectorXd> command_velocity_rad_s;
  /// Commanded accelerations [J]; estimated when absent.
  std::optional<Eigen::VectorXd> command_acceleration_rad_s2;
  /// Target weight of the shaped branch in [0, 1], reached by a ramp.
  double vibration_shaping_weight = 1.0;
  /// Duration of a new weight ramp, s; empty: it follows from the rate.
  std::optional<double> vibration_weight_transition_s = 0.1;
  /// Weight change per second of a ramp without a duration.
  double vibration_weight_rate_per_s = 8.0;
  /// Longest rate-derived ramp, s.
  double max_transition_s = 0.25;
  /// Fixed (taken at the first sample after a reset) or adaptive modes.
  ModalInferenceStrategy modal_inference_strategy = ModalInferenceStrategy::FIXED;
};

/// One shaped sample [J] each.
struct ProcessSampleResult {
  Eigen::VectorXd position;
  Eigen::VectorXd velocity;      ///< per second
  Eigen::VectorXd acceleration;  ///< per second squared
};

}  // namespace vantrel::control::shaper::backend
