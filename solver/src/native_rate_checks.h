#pragma once

#include <cstddef>
#include <map>
#include <optional>

#include "terminal_residual_metrics.h"
#include "vantrel/native/row_major_matrix.h"
#include "vantrel/util/timing/joint_trajectory.h"

namespace vantrel::control::shaper::detail {

/// Predicts, at the switch segment's own period, the output of each
/// modelled axis's cascade over the segment, the tail and a hold of the
/// final command for `terminal_horizon_s`, from the state the history left,
/// and measures the last H outputs against the final command; with a
/// `settled_baseline` (see `ExplicitModalSwitchRequest`), less the residual
/// the baseline leaves in the same model.
///
/// @throws std::invalid_argument "switch must be uniformly sampled with at
///   least two samples", "command_history must match switch dof and end one
///   sample before it", "fixed_tail must match switch dof and begin one
///   sample after it", and the errors of the cascade functions.
TerminalResidualMetrics EvaluateTerminalResiduals(
    const util::timing::JointTrajectory& segment, const util::timing::JointTrajectory& command_history,
    const std::optional<util::timing::JointTrajectory>& fixed_tail,
    const std::map<std::size_t, native::RowMajorMatrixXd>& modes_rad_s_by_axis, double terminal_horizon_s,
    const std::optional<util::timing::JointTrajectory>& settled_baseline = std::nullopt);

}  // namespace vantrel::control::shaper::detail
