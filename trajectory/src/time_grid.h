#pragma once

#include <Eigen/Core>

#include "vantrel/util/timing/resampling.h"

namespace vantrel::util::timing::detail {

/// The regular grid of period `dt` from `t_start` to `t_end` (seconds) that
/// `mode` describes; a single point when the two times are equal. Strictly
/// increasing for any period that the times can resolve.
///
/// @throws native::InvalidArgumentError for a period that is not finite and
///   positive, an end before the start, a point count of 2^53 or more (past
///   it, grid indices are no longer exact doubles), a grid point that is not
///   finite, or an unknown mode.
Eigen::VectorXd BuildResamplingTimeGrid(ResamplingTimeGridMode mode, double t_start, double t_end, double dt);

}  // namespace vantrel::util::timing::detail
