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
  /// The modelled axes: joint index → one or two [ωn rad/s, ζ] rows.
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
  /// A motion whose own vibration counts as settled, on the samples of
  /// `command_history`, the window and `fixed_tail` in turn (as many rows as
  /// the three together, positions read). Present, the terminal residual is
  /// that of the commands less that of this motion, each modelled from rest
  /// under its first sample: the plan settles only the commands' departure
  /// from it. For a motion that settles the real joints although the model
  /// (modes held, a coarse grid) sees it ring, such as a branch shaped for
  /// modes that change along it, whose ringing in the model is not there.
  std::optional<util::timing::JointTrajectory> settled_baseline{};
};

}  // namespace vantrel::control::shaper
