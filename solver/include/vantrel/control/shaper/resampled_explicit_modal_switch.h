#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "vantrel/control/shaper/explicit_modal_switch.h"

namespace vantrel::control::shaper {

/// A switch segment planned on a coarse grid and brought back to the native
/// sample period, with what the coarse programme could only approximate
/// measured again at the native rate: the terminal residuals (cascades
/// discretised at the native period), the limit violations, the jerk between
/// coarse samples and the terminal residual bound.
struct ResampledExplicitModalSwitchOptimizationResult {
  /// The segment on the reference's own times: quintic Hermite interpolation
  /// of the coarse positions, velocities and accelerations, with its exact
  /// jerks (a copy of the coarse segment when the grids coincide).
  util::timing::JointTrajectory trajectory;
  /// The coarse solve as it came out.
  ExplicitModalSwitchOptimizationResult coarse_result;
  /// Per modelled axis, the native-rate terminal residual, H × 1, rad.
  std::map<std::size_t, native::RowMajorMatrixXd> terminal_residual_by_axis_rad;
  std::map<std::size_t, double> terminal_rms_residual_by_axis_rad;   ///< rad
  std::map<std::size_t, double> terminal_peak_residual_by_axis_rad;  ///< rad
  /// Σ over axes of Σ residual² / amplitude², amplitude at least 1 mrad.
  double normalized_terminal_residual_energy = 0.0;
  double max_terminal_residual_rad = 0.0;      ///< the largest native peak
  double average_terminal_residual_rad = 0.0;  ///< the mean of the native peaks
  double requested_optimization_frequency_hz = 0.0;  ///< as passed in
  double optimization_frequency_hz = 0.0;            ///< 1 / the coarse period used
  double preparation_time_s = 0.0;                   ///< building the coarse request
  double reconstruction_and_validation_time_s = 0.0;  ///< after the coarse solve
  double total_time_s = 0.0;                          ///< the whole call
  double max_position_limit_violation_rad = 0.0;             ///< 0 without a position box
  double max_velocity_limit_violation_rad_per_s = 0.0;       ///< 0 without a velocity box
  double max_acceleration_limit_violation_rad_per_s2 = 0.0;  ///< 0 without an acceleration box
  double max_jerk_limit_violation_rad_per_s3 = 0.0;          ///< 0 without a jerk box
  /// Per joint, the smallest distance to the jerk box of the three
  /// Bernstein coefficients of the quadratic jerk on every coarse interval,
  /// which bound the jerk everywhere in between (negative: possibly
  /// exceeded). Present only with a jerk box on a coarse grid that differs
  /// from the native one.
  std::optional<std::vector<double>> continuous_jerk_limit_margin_rad_per_s3;
  /// max(0, largest native peak minus its axis's bound); 0 without a bound.
  double max_terminal_residual_bound_violation_rad = 0.0;

  /// True when no limit violation, no bound violation and no negative jerk
  /// margin exceeds 1e-7. Never throws.
  bool NativeConstraintsSatisfied() const;
};

/// Solves `request` on a grid of about `optimization_frequency_hz` (never
/// finer than the native period) spanning the window exactly, reconstructs
/// the segment at the reference's times and checks it there. The window
/// takes the nearest whole number of coarse periods (a half within 1e-9 of
/// a period rounds up), and at least three when the native window has three
/// intervals: fewer cannot meet both pinned end states.
///
/// The coarse request carries the reference sampled at the coarse points
/// with its velocities and accelerations, the history sampled back from one
/// coarse period before the switch and the tail sampled forward from one
/// coarse period after it; limits, modes, weights, horizon and bound are
/// copied. When the coarse grid differs from the native one, the coarse
/// programme also keeps the jerk of the reconstruction inside the jerk box
/// and its solver runs with tighter settings.
///
/// @param workspace passed to the coarse solve; may be null.
/// @throws std::invalid_argument "optimization_frequency_hz must be finite
///   and positive" (before anything else); "native_reference must be
///   uniformly sampled with at least two samples"; "command_history must
///   extend at least one optimization period before the switch"; the errors
///   of SolveExplicitModalSwitchTrajectory for the coarse request; "switch
///   must be uniformly sampled with at least two samples", "command_history
///   must match switch dof and end one sample before it", "fixed_tail must
///   match switch dof and begin one sample after it" for the native checks.
/// @throws std::runtime_error for a coarse solve without a usable solution.
ResampledExplicitModalSwitchOptimizationResult SolveResampledExplicitModalSwitchTrajectory(
    const ExplicitModalSwitchRequest& request, double optimization_frequency_hz, ModalSwitchWorkspace* workspace);

}  // namespace vantrel::control::shaper
