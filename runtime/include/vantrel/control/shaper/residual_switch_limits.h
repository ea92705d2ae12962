#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <optional>
#include <utility>

#include "vantrel/control/shaper/residual_switch_enumerations.h"
#include "vantrel/control/shaper/residual_switch_modal_config.h"

namespace vantrel::control::shaper {

/// Limits and weights of a residual switch search as a caller states them,
/// in seconds and per-joint vectors; the backend and the window residual
/// step resolve them to samples in a `ResidualSwitchRequest`.
///
/// A plain record: construction enforces nothing. Check a record with
/// `ValidateResidualSwitchLimits` before anything is derived from it.
/// Angles are radians (metres for prismatic joints), times seconds.
struct ResidualSwitchLimits {
  /// Velocity magnitude per joint, rad/s; the box is ±value.
  std::optional<Eigen::VectorXd> max_velocity_rad_s;
  /// Acceleration magnitude per joint, rad/s².
  std::optional<Eigen::VectorXd> max_acceleration_rad_s2;
  /// Jerk magnitude per joint, rad/s³.
  std::optional<Eigen::VectorXd> max_jerk_rad_s3;
  /// How much longer than the raw command the output may last, as a
  /// fraction of the raw command's duration.
  std::optional<double> max_extra_duration_fraction;
  /// Lower and upper position bound per joint, rad.
  std::optional<std::pair<Eigen::VectorXd, Eigen::VectorXd>> position_bounds_rad;
  /// How far before the alignment target the switch may start, s.
  std::optional<double> max_search_s;
  /// The seed duration as a fraction of the raw command's duration.
  std::optional<double> initial_duration_fraction;
  /// How far a window's alignment target is moved earlier, s.
  double window_target_margin_s = 0.0;
  /// Step of the duration search, s.
  double search_resolution_s = 0.1;
  /// Budget of QP attempts per search.
  std::size_t max_qp_attempts = 10;
  double tracking_weight = 1.0;      ///< weight of the distance to the reference segment
  double acceleration_weight = 1.0;  ///< weight of the squared accelerations
  double jerk_weight = 0.01;         ///< weight of the squared jerks
  /// Present selects modal-aware candidates; present with the modal
  /// configuration's own defaults unless set otherwise.
  std::optional<ResidualSwitchModalConfig> modal_config = ResidualSwitchModalConfig();
  ResidualSwitchSearchPolicy search_policy = ResidualSwitchSearchPolicy::FIRST_FEASIBLE;
  /// A switch is accepted only when, on every modelled axis, the residual
  /// vibration the modal model predicts for its output is at most this
  /// factor times what the same model predicts for plain shaping of the
  /// same command; otherwise the call gives what it gives when no switch
  /// qualifies. +∞ accepts every switch the limits accept.
  double max_residual_ratio_to_plain_shaping = 2.0;
};

/// Checks every field of `limits` for a robot of `joint_count` joints, in
/// field order, and throws at the first fault; nothing is changed or kept.
///
/// Vectors (`max_velocity_rad_s`, `max_acceleration_rad_s2`,
/// `max_jerk_rad_s3`, both vectors of `position_bounds_rad`) need exactly
/// `joint_count` entries, else native::InvalidShapeError "<field> length must
/// match num_joints. Expected shape (<joint_count>,); got (<n>,).". Then, as
/// native::InvalidArgumentError with the field name as field:
/// - the three magnitudes: every entry finite and >= 0, else "<field> must be
///   finite and nonnegative";
/// - `position_bounds_rad`: finite entries, else "position_bounds_rad must
///   contain only finite values"; lower <= upper per joint, else
///   "position_bounds_rad lower bounds cannot exceed upper bounds";
/// - `max_extra_duration_fraction`, `max_search_s`, `window_target_margin_s`,
///   `tracking_weight`, `acceleration_weight`, `jerk_weight`: finite and >= 0,
///   else "<field> must be finite and nonnegative";
/// - `initial_duration_fraction`, `search_resolution_s`: finite and > 0, else
///   "<field> must be finite and positive";
/// - `max_qp_attempts` > 0, else "max_qp_attempts must be positive";
/// - `modal_config`: the checks of its own constructor, with their fields;
/// - `search_policy`: one of the members, else "search_policy must be a
///   residual switch search policy";
/// - `max_residual_ratio_to_plain_shaping` > 0 (+∞ allowed), else
///   "max_residual_ratio_to_plain_shaping must be positive".
void ValidateResidualSwitchLimits(const ResidualSwitchLimits& limits, std::size_t joint_count);

/// Refuses a `max_residual_ratio_to_plain_shaping` that is not positive
/// (NaN included; +∞ passes) with native::InvalidArgumentError
/// "max_residual_ratio_to_plain_shaping must be positive", field
/// "max_residual_ratio_to_plain_shaping".
void RequireResidualRatio(double ratio);

}  // namespace vantrel::control::shaper
