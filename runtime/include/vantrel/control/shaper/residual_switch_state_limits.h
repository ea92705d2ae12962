#pragma once

#include <Eigen/Core>
#include <optional>

#include "vantrel/control/shaper/residual_switch_limits.h"
#include "vantrel/util/timing/joint_state_limits.h"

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

}  // namespace vantrel::control::shaper
