#pragma once

#include <Eigen/Core>
#include <vector>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::shaper {

/// Where a command comes to rest: the first of its trailing samples that all
/// lie within 1e-9 rad of its last command (the last sample when the command
/// moves up to its end).
Eigen::Index ModalRestStart(const Eigen::Ref<const Eigen::VectorXd>& command_rad);

/// The vibration one axis is left with once its command comes to rest, as
/// its modal cascade predicts it: the cascade (the form of
/// `DiscreteModalCascade`, one to four modes in series) starts at rest under
/// the first command, takes every command in turn, then the last command
/// held for `hold_samples` more samples. The residual is watched from where
/// the command comes to rest (`ModalRestStart`) to the end of the hold, as
/// one watches an arm whose command has stopped.
///
/// The modes may change from sample to sample, as an arm's change with its
/// pose: `modes_schedule_rad_s` holds one row of (ωn rad/s, ζ) pairs,
/// [ωn₁, ζ₁, …, ωnₘ, ζₘ] for m = 1 to 4, for every command sample (the hold keeps
/// the last row's), or a single row for all of them. Each sample is stepped
/// exactly for its command held over the sample (zero-order hold); the
/// state carries over when the modes change.
///
/// @param command_rad commanded positions at `sample_period_s`, rad.
/// @returns the cascade's output minus the last command, rad, one entry per
///   sample from the rest on: (command samples − rest start) + `hold_samples`.
/// @throws std::invalid_argument "command_rad must be a nonempty finite
///   vector"; "hold_samples must be positive"; "modes schedule must have one
///   row or one row per command sample"; "modes schedule must hold one to
///   four [wn, zeta] pairs per row" (an odd column count or more than 8
///   columns), followed by "; its rows have <n> columns"; "modes
///   schedule must contain only finite
///   values"; "modal natural frequencies must be positive"; "modal damping
///   ratios must be between zero and one"; "sample_period_s must be finite
///   and positive".
///
/// Pure; may be called from several threads at once.
Eigen::VectorXd PredictModalRestResidual(const native::RowMajorMatrixXd& modes_schedule_rad_s,
                                         const Eigen::VectorXd& command_rad, double sample_period_s,
                                         Eigen::Index hold_samples);

/// `PredictModalRestResidual` of several axes at once: entry i of the result
/// is that of `modes_schedules_rad_s`[i] and `commands_rad`[i], to the bit.
/// Cascades of one or two modes on every axis are stepped side by side,
/// sample by sample, which lets the processor overlap the axes' chains of
/// dependent products: a few times faster than one axis after another.
///
/// @throws std::invalid_argument "modes schedules and commands must pair
///   up" when the lists differ in length; then, axis by axis, what
///   `PredictModalRestResidual` throws.
///
/// Pure; may be called from several threads at once.
std::vector<Eigen::VectorXd> PredictModalRestResiduals(
    const std::vector<native::RowMajorMatrixXd>& modes_schedules_rad_s,
    const std::vector<Eigen::VectorXd>& commands_rad, double sample_period_s, Eigen::Index hold_samples);

}  // namespace vantrel::control::shaper
