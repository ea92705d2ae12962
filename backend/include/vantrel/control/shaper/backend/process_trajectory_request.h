#pragma once

#include <Eigen/Core>
#include <optional>
#include <vector>

#include "vantrel/control/runtime/matrix_types.h"
#include "vantrel/control/shaper/modal_inference_strategy.h"
#include "vantrel/control/shaper/residual_shaping_strategy.h"
#include "vantrel/control/shaper/residual_switch_limits.h"
#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::shaper::backend {

/// One commanded joint trajectory to be shaped by `ShaperCore::ProcessTrajectory`.
/// N is the number of samples, J the session's `num_joints`. Angles are
/// radians (metres for prismatic joints), times seconds.
///
/// Samples are taken to lie `sample_time_s` apart whatever `time_s` says:
/// the shapers, the derived derivatives and the tail run at the session's
/// period, and given time stamps are labels carried to the result. They
/// must increase strictly but need not be uniform. With uneven stamps and
/// the aligned tail, the alignment measures its advance on the stamps; a
/// residual switch is then not planned: with `residual_switch_limits` the
/// request ends in the recorded "planner_precondition_failed" fallback (the
/// plain blend) rather than in a segment planned on a grid the stamps do
/// not follow.
///
/// A plain value record; the caller owns it.
struct ProcessTrajectoryRequest {
  /// Commanded positions [N, J], N >= 1.
  native::RowMajorMatrixXd position_rad;
  /// Commanded velocities [N, J]; derived from the positions when absent.
  std::optional<native::RowMajorMatrixXd> command_velocity_rad_s;
  /// Commanded accelerations [N, J]; derived from the velocities when absent.
  std::optional<native::RowMajorMatrixXd> command_acceleration_rad_s2;
  /// Sample times [N], strictly increasing; k·`sample_time_s` when absent.
  std::optional<Eigen::VectorXd> time_s;
  /// Weight of the shaped branch in [0, 1].
  double vibration_shaping_weight = 1.0;
  /// One weight in [0, 1] per sample; replaces the single weight in the
  /// blend and always means a plain blend (no aligned tail).
  std::optional<Eigen::VectorXd> vibration_shaping_weight_profile;
  /// Residual handling at the end of the move; empty: plain blend.
  std::optional<ResidualShapingStrategy> residual_shaping_strategy = ResidualShapingStrategy::ALIGNED_TAIL;
  /// Limits and search settings of the residual switch; empty: the aligned
  /// tail is blended without a switch segment.
  std::optional<ResidualSwitchLimits> residual_switch_limits;
  /// Margin handed to target detection, s, finite and >= 0.
  double residual_transition_margin_s = 0.0;
  /// Append the shapers' delayed tail after the last sample.
  bool finalize_tail = true;
  /// Reset the session unless this request continues the previous one (its
  /// first position, velocity and acceleration repeat the last ones seen).
  bool reset_on_discontinuity = true;
  /// Explicit per-axis modal matrices [modes, 2] (natural frequency rad/s,
  /// damping ratio); only with `FIXED`.
  std::optional<std::vector<runtime::ModalParameterMatrix>> fixed_modal_params_by_axis;
  /// Fixed or adaptive modal parameters.
  ModalInferenceStrategy modal_inference_strategy = ModalInferenceStrategy::FIXED;
  /// New TCP payload mass, kg, checked before anything else and applied
  /// before the request is shaped, once the whole request has passed its
  /// checks; one outside the payload range the bundle was calibrated for is
  /// refused, and so is any request whose other arguments are, before
  /// anything changes (see `ShaperCore::SetTcpPayloadMassKg`).
  std::optional<double> tcp_payload_mass_kg;
};

}  // namespace vantrel::control::shaper::backend
