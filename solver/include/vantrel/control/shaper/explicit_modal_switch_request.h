#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "vantrel/native/row_major_matrix.h"
#include "vantrel/util/timing/joint_state_limits.h"
#include "vantrel/util/timing/joint_trajectory.h"

namespace vantrel::control::shaper {

/// One explicit modal switch problem: plan the commanded motion over a
/// window so that it starts and ends exactly on `native_reference`
/// (position, velocity and acceleration at its first and last sample), stays
/// close to it, keeps `limits`, and leaves the modelled vibration of the
/// axes in `modes_rad_s_by_axis` settled once `fixed_tail` has played out.
///
/// Times are in seconds and positions in radians (metres for prismatic
/// joints). Every trajectory lives on the native sample period dt of
/// `native_reference`; "one sample before/after" is checked with a tolerance
/// of 1e-5·dt + 1e-8 s. A plain aggregate: the solve reads it and never
/// modifies it.
struct ExplicitModalSwitchRequest {
  /// The target over the window: at least two uniformly spaced samples; its
  /// joint count is the problem's.
  util::timing::JointTrajectory native_reference;
  /// Commands already sent, ending one dt before the window; uniformly
  /// sampled at dt when it has two samples or more. The cascades start from
  /// the state these commands leave, assuming rest under its first command.
  util::timing::JointTrajectory command_history;
  /// Commands that follow the window and are not optimised, starting one dt
  /// after it; uniformly sampled at dt when it has two samples or more.
  std::optional<util::timing::JointTrajectory> fixed_tail{};
  /// Position, velocity, acceleration and jerk boxes, each optional.
  util::timing::JointStateLimits limits{};
  /// The modelled axes: joint index → one to `MAX_SERIES_CASCADE_MODES` (4)
  /// [ωn rad/s, ζ] rows, driven in series in row order.
  std::map<std::size_t, native::RowMajorMatrixXd> modes_rad_s_by_axis{};
  /// How long the residual is watched after the last command, seconds.
  double terminal_horizon_s = 0.5;
  /// Weight of the squared terminal residual, normalised per axis by the
  /// squared move amplitude (at least 1 mrad).
  double modal_objective_weight = 100000.0;
  /// Weight of the squared accelerations.
  double acceleration_weight = 1.0;
  /// Weight of the squared discrete jerk, scaled by dt.
  double jerk_weight = 0.01;
  /// Weight of the squared distance to the reference positions.
  double tracking_weight = 0.0;
  /// Optional bound on |terminal residual|, one value per modelled axis in
  /// ascending axis order.
  std::optional<std::vector<double>> max_terminal_residual_rad{};
  /// Express the cascade states after the window through the last window
  /// state instead of keeping them as variables: a smaller programme with
  /// the same optimum.
  bool condense_post_switch_states = false;
  /// The modes along the command, for modes that change with the pose:
  /// per modelled axis, one row of (ωn rad/s, ζ) pairs for every sample of
  /// `command_history`, `native_reference` and `fixed_tail` in that order
  /// (the hold keeps the last row's), [ωn₁, ζ₁, …, ωnₘ, ζₘ] for the m modes
  /// of the axis's `modes_rad_s_by_axis`. Empty: every sample
  /// has the axis's `modes_rad_s_by_axis`. Given, the vibration is predicted
  /// sample by sample at the native period, also inside the optimisation
  /// of a resampled solve; the terminal residual (objective, bound and
  /// result) is watched from where the command comes to rest, the tail's
  /// trailing samples at the final command included, to the end of the hold
  /// (`PredictModalRestResidual`); and the cascade states and outputs of the
  /// result are those of the native samples of window, tail and hold.
  std::map<std::size_t, native::RowMajorMatrixXd> modes_schedule_by_axis{};
};

}  // namespace vantrel::control::shaper
