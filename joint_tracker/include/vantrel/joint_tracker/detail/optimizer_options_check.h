#pragma once

#include "vantrel/joint_tracker/optimizer_options.h"

namespace vantrel::joint_tracker::detail {

/// Checks `options` for a use at `sample_time_s`, rule by rule in this order,
/// and throws std::invalid_argument at the first violated one:
/// "sample_time_s must be finite and positive.", "lam_u must be finite and
/// positive.", "input_bound_scale must be finite and positive.",
/// "n_apply_scale must be finite and positive.", "n_apply_horizon_scale must
/// be finite and positive.", "window_overlap_scale must be finite.",
/// "output_du_smoothing_window_samples must be non-negative.",
/// "moving_avg_window_samples must be positive.", "zero_tol_ratio must be
/// finite and positive.", "settle_consecutive_samples must be positive.",
/// "max_impulse_samples must be greater than 2.", "moving_avg_window_samples
/// + settle_consecutive_samples must not exceed max_impulse_samples, or the
/// impulse response can never be found settled.", "basis_mode must be
/// identity or truncated_svd.", "basis_target_je must be finite and between 0
/// and 1.", "basis_max_jc must be finite and positive when enabled.",
/// "basis_min_count must be positive.", "basis_max_count must be
/// non-negative.", "basis_max_count must be zero or at least
/// basis_min_count.", then "<field> must be finite and non-negative." for
/// basis_lam_c, basis_lam_du and basis_lam_ddu in turn.
void ValidateOptimizerOptions(const JointTrackerOptimizerOptions& options, double sample_time_s);

}  // namespace vantrel::joint_tracker::detail
