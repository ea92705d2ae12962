#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "vantrel/control/shaper/residual_switch_enumerations.h"
#include "vantrel/control/shaper/residual_switch_limits.h"
#include "vantrel/native/row_major_matrix.h"
#include "vantrel/util/timing/joint_trajectory.h"

namespace vantrel::control::shaper {

/// Where the raw command's final braking begins and from where the output
/// may leave the raw command. A detected target has
/// `transition_start_index` <= `target_index`.
struct ResidualAlignmentTarget {
  /// The onset of the final braking, moved earlier by a window's target
  /// margin when one applies.
  std::size_t target_index = 0;
  /// First sample at which the output may start to move towards the
  /// advanced shaped branch.
  std::size_t transition_start_index = 0;
  /// Earliest start sample of a switch segment (0: unrestricted).
  std::size_t switch_earliest_start_index = 0;
};

/// Everything one window needs for its residual step. Angles are radians,
/// times seconds; matrices are [N, num_joints], row-major.
struct ResidualAlignmentPlan {
  native::RowMajorMatrixXd raw_positions_rad;
  native::RowMajorMatrixXd raw_velocities_rad_s;      ///< given, or derived from the positions
  native::RowMajorMatrixXd raw_accelerations_rad_s2;  ///< given, or derived
  Eigen::VectorXd time_s;
  /// Path coordinate of the joints in scope.
  Eigen::VectorXd raw_path_rad;
  /// Weight of the shaped branch per sample: 0 before the transition start,
  /// a smootherstep ramp up to the target, the shaping weight from there.
  Eigen::VectorXd weight_profile;
  std::size_t transition_start_index = 0;
  std::size_t target_index = 0;
  double shaping_weight = 0.0;
  std::optional<ResidualSwitchLimits> residual_switch_limits;
  std::size_t switch_earliest_start_index = 0;
  /// Per axis, [modes, 2] rows of natural frequency (rad/s) and damping ratio.
  std::vector<native::RowMajorMatrixXd> modal_params_by_axis;
};

/// Aligns the shaped branch with the raw command near the end of a move:
/// finds where the raw command's final braking begins (the target), from
/// which sample the output may start moving towards the shaped branch, and
/// with what per-sample weight the advanced shaped branch is blended in.
/// `FindAlignmentAdvance` gives how far the shaped branch is advanced.
///
/// Holds only fixed settings (sample period, axis and joint counts, path
/// scope, whether the transition must start where the command does not
/// accelerate); every operation is const and keeps nothing, so one
/// orchestrator may serve several threads at once. An absent target is an
/// answer, not an error. Every refusal is native::InvalidArgumentError,
/// raised before any result is built.
///
/// Movable, not copyable; a moved-from orchestrator may only be destroyed
/// or assigned to.
class ResidualAlignmentOrchestrator {
 public:
  /// @param sample_time_s native sample period, seconds.
  /// @param num_axes shaped axes: the first `num_axes` joint columns.
  /// @param num_joints joint columns of every trajectory given to it.
  /// @param residual_path_scope which columns make up the alignment path.
  /// @param require_zero_acceleration_region when set, the transition start
  ///   is moved back to a sample where no joint accelerates (|a| <= 1e-6).
  /// @throws native::InvalidArgumentError "sample_time_s must be finite and
  ///   positive" (field "sample_time_s"), then "joint counts must satisfy 0 <
  ///   num_axes <= num_joints".
  ResidualAlignmentOrchestrator(double sample_time_s, std::size_t num_axes, std::size_t num_joints,
                                ResidualPathScope residual_path_scope, bool require_zero_acceleration_region);
  ~ResidualAlignmentOrchestrator();
  ResidualAlignmentOrchestrator(ResidualAlignmentOrchestrator&&) noexcept;
  ResidualAlignmentOrchestrator& operator=(ResidualAlignmentOrchestrator&&) noexcept;
  ResidualAlignmentOrchestrator(const ResidualAlignmentOrchestrator&) = delete;
  ResidualAlignmentOrchestrator& operator=(const ResidualAlignmentOrchestrator&) = delete;

  double sample_time_s() const;
  std::size_t num_axes() const;
  std::size_t num_joints() const;
  ResidualPathScope residual_path_scope() const;
  bool require_zero_acceleration_region() const;

  /// The joint columns in scope of `positions` [N, num_joints] (any signal
  /// of that shape): all of them, or the first `num_axes`.
  /// @throws "residual path values must be (N, num_joints)".
  native::RowMajorMatrixXd PathValues(const native::RowMajorMatrixXd& positions) const;

  /// `sample_count` weights: 0 before `transition_start_index`, `weight`
  /// times the smootherstep of j / (target − transition) at
  /// transition + j, `weight` from `target_index` on.
  /// @throws "vibration_shaping_weight must be in [0.0, 1.0]", then
  ///   "residual weight profile indexes are invalid" when target <
  ///   transition or target >= `sample_count`, then "sample_count is too
  ///   large for one weight profile" (field "sample_count") beyond the
  ///   largest Eigen::Index, before anything is allocated.
  Eigen::VectorXd WeightProfile(std::size_t sample_count, std::size_t target_index,
                                std::size_t transition_start_index, double weight) const;

  /// The alignment target of a path's velocities and accelerations (the
  /// columns in scope, [N, k] each).
  ///
  /// The target is the onset of the final braking: the last sample before
  /// the largest change of the tangential acceleration on the way to the
  /// peak of the final deceleration whose change is below 5 % of that
  /// largest change. With `residual_switch_limits` and
  /// `apply_window_target_margin` it moves `window_target_margin_s` earlier
  /// (to sample 1 at the earliest), and `max_search_s` before it gives the
  /// earliest switch start. The transition start lies
  /// `residual_transition_margin_s` before the target (0 at the earliest);
  /// with the zero-acceleration requirement it moves back to the first
  /// sample that does not accelerate, and without one there is no target.
  /// Durations become samples rounded up, clamped to the path.
  ///
  /// @returns nothing when the path never moves or never brakes, when the
  ///   moved target lies past the last sample, or when the zero-acceleration
  ///   requirement cannot be met.
  /// @throws the refusal of `ValidateTransitionMargin`; "path velocities and accelerations must have matching
  ///   shapes"; with the margin applied, "window_target_margin_s must be
  ///   finite and nonnegative" and "max_search_s must be finite and
  ///   nonnegative" with those fields.
  std::optional<ResidualAlignmentTarget> DetectTarget(
      const native::RowMajorMatrixXd& path_velocities, const native::RowMajorMatrixXd& path_accelerations,
      double residual_transition_margin_s, const std::optional<ResidualSwitchLimits>& residual_switch_limits,
      bool apply_window_target_margin) const;

  /// The plan of one window's residual step from its raw trajectory and
  /// target. Reads the trajectory's velocities and accelerations (deriving
  /// them when it carries none).
  /// @throws "vibration_shaping_weight must be in [0.0, 1.0]"; "raw
  ///   trajectory joint count does not match the orchestrator"; the index
  ///   error of `WeightProfile`.
  ResidualAlignmentPlan MakeWindowPlan(const util::timing::JointTrajectory& raw_trajectory,
                                       const ResidualAlignmentTarget& target, double shaping_weight,
                                       std::optional<ResidualSwitchLimits> residual_switch_limits,
                                       std::vector<native::RowMajorMatrixXd> modal_params_by_axis) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// How far, in seconds, the shaped branch must be advanced so that it lies
/// on the raw path at `transition_start_index`: the shaped time at which
/// the shaped path (from that sample on, kept where it increases by more
/// than 1e-12) reaches the raw path value there, interpolated linearly,
/// minus the raw time there.
///
/// @returns nothing when the shaped branch is shorter than the transition
///   start, when the raw path value lies outside the shaped path's range,
///   or when the advance is not positive.
/// @throws native::InvalidArgumentError "paths and times must have matching
///   one-dimensional lengths"; "transition_start_index is outside the raw
///   path".
std::optional<double> FindAlignmentAdvance(const Eigen::VectorXd& raw_path_rad, const Eigen::VectorXd& shaped_path_rad,
                                           const Eigen::VectorXd& shaped_time_s, const Eigen::VectorXd& raw_time_s,
                                           std::size_t transition_start_index);

}  // namespace vantrel::control::shaper
