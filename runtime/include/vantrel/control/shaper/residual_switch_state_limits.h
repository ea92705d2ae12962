#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <optional>

#include "vantrel/control/shaper/residual_switch_limits.h"
#include "vantrel/control/shaper/residual_switch_request.h"
#include "vantrel/util/timing/joint_state_limits.h"
#include "vantrel/util/timing/joint_trajectory.h"

namespace vantrel::control::shaper {

/// The box [−v, v] of a per-joint magnitude vector `v`; absent for an absent
/// vector. The lower bound is `v` with every sign bit flipped, so a zero
/// magnitude gives the bounds −0.0 and 0.0.
/// @throws native::InvalidArgumentError from `JointStateBox` for a
///   non-finite or negative magnitude (callers validate magnitudes first,
///   with `ValidateResidualSwitchLimits`).
std::optional<util::timing::JointStateBox> SymmetricStateBox(const std::optional<Eigen::VectorXd>& magnitude);

/// The state limits a residual switch search honours under `limits`: the
/// position box of `position_bounds_rad` and the symmetric velocity,
/// acceleration and jerk boxes of the three magnitude vectors, each absent
/// when its field is.
/// @throws native::InvalidArgumentError from the boxes for values that
///   `ValidateResidualSwitchLimits` refuses; call it first.
util::timing::JointStateLimits ResidualSwitchStateLimits(const ResidualSwitchLimits& limits);

/// Where an aligned tail asks its switch to attach, as the alignment found
/// it on the trajectory or the window road.
struct AlignedSwitchPoint {
  std::size_t target_index = 0;            ///< the alignment target: the attach sample
  std::size_t transition_start_index = 0;  ///< where the blend into the shaped branch starts
  double advance_s = 0.0;                  ///< advance of the shaped branch, s
  double shaping_weight = 1.0;             ///< weight of the shaped branch after the attach sample
  std::size_t output_stop_index = 0;       ///< the aligned output's row count
  double sample_time_s = 0.0;              ///< the native sample period, s
  double raw_command_duration_s = 0.0;     ///< the raw command's span, first to last sample, s
};

/// The part of the switch search that `limits` ask for at `point` which
/// both roads share, so that a stream plans the switch the whole trajectory
/// plans: the two branches, the attach sample, the latest start (the
/// transition start, but at least one sample before the attach), the
/// advance, the weight, `ResidualSwitchStateLimits`, the attempt budget, the
/// three QP weights, the extra-duration allowance, the output stop, the
/// modal configuration, the policy, the raw command's duration, the search
/// resolution (`search_resolution_s` in samples, rounded up, at least 1) and,
/// with `initial_duration_fraction`, the seed: 1 + max(1, k) samples, k
/// being that fraction of the raw command's duration in samples, rounded to
/// the nearest (ties to even). The earliest start and the modes keep their
/// defaults: each road resolves them from what it holds.
/// Requires `point.target_index` >= 1 (both roads refuse 0 first) and a
/// finite, positive `point.sample_time_s`.
/// @throws the errors of `ResidualSwitchStateLimits`.
ResidualSwitchRequest AlignedSwitchRequest(const ResidualSwitchLimits& limits, util::timing::JointTrajectory raw,
                                           util::timing::JointTrajectory shaped, const AlignedSwitchPoint& point);

}  // namespace vantrel::control::shaper
