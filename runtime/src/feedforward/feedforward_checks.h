#pragma once

// What a whole trajectory and a stream of the model feedforward check and
// say alike: the options' values, and why a command failed its check
// against raw.

#include <cstddef>
#include <string>

#include "vantrel/control/runtime/model_feedforward.h"

namespace vantrel::control::runtime::feedforward {

/// Throws native::InvalidArgumentError at the first option out of its
/// range, named: "sample_time_s", "check_hold_s", "max_time_stretch",
/// "settle_tolerance_rad", "max_settle_s", "along_move_poses",
/// "along_move_band_step", "along_move_band_margin", "along_move_ranks",
/// "max_acceleration_ratio", "max_jerk_ratio", "max_smoothing_delay_s",
/// "max_effort_nm" (not one value > 0 per joint), and the fields of `ValidateResidualSwitchLimits` for `limits` on
/// `joint_count` joints.
void CheckFeedforwardOptions(const ModelFeedforwardOptions& options, double sample_time_s, std::size_t joint_count);

/// Refuses a command or modes that are not finite, which only a model
/// failure gives (the reference and the options were checked), naming the
/// model as `ModelFeedforward::RefuseModelFailure` does; `what` says which ("the command").
void RefuseNonFinite(const ModelFeedforward& feedforward, bool finite, const std::string& what);

/// "; of the fallbacks, the model predicts <a> mm for the shaped reference
/// and <b> mm for raw": why `LEAST_RESIDUAL` returned what it did.
std::string LeastResidualChoice(double shaped_residual_m, double raw_residual_m);

/// "the predicted residual <a> mm at the tool point is not below raw's
/// <b> mm".
std::string ResidualNotBelowRaw(double predicted_residual_m, double raw_residual_m);

}  // namespace vantrel::control::runtime::feedforward
