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
/// and the fields of `ValidateResidualSwitchLimits` for `limits` on
/// `joint_count` joints.
void CheckFeedforwardOptions(const ModelFeedforwardOptions& options, double sample_time_s, std::size_t joint_count);

/// "the predicted residual <a> mm at the tool point is not below raw's
/// <b> mm".
std::string ResidualNotBelowRaw(double predicted_residual_m, double raw_residual_m);

}  // namespace vantrel::control::runtime::feedforward
