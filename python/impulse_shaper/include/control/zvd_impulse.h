#pragma once

// Zero-vibration-derivative (ZVD) impulse sequences of one or several modes,
// placed on a sample grid.

#include <Eigen/Dense>

#include <vector>

namespace control {

/// Builds the discrete ZVD impulse of the modal matrix `params` at the sample
/// time `sample_time` (seconds).
///
/// `params` holds one mode per row: natural frequency in rad/s, then damping
/// ratio. Each mode's three ZVD impulses (at 0, half and one damped period)
/// are split linearly between their two neighbouring samples, and the modes'
/// kernels are convolved in row order; nothing is renormalised.
///
/// On return `impulse` holds exactly the L taps (tap k weighs the input k
/// samples back) and L = 1 + the delay in samples is returned. What `impulse`
/// and `work` hold on entry does not matter, so a caller may keep both to
/// reuse their storage; `work` is left with unspecified contents.
///
/// Throws std::invalid_argument when `params` does not have exactly 2 columns
/// or has no rows, when `sample_time` is not positive, when a row's natural
/// frequency is not positive or its damping ratio not strictly between 0 and
/// 1, or when the modes are so slow that the delay would not fit a 32-bit
/// sample count. All checks run before the first tap is placed.
int compute_multi_mode_impulse(const Eigen::MatrixXd& params, std::vector<double>& impulse,
                               std::vector<double>& work, double sample_time);

/// Runs every check of compute_multi_mode_impulse on `params` and
/// `sample_time` without building anything, so that a batch of matrices can be
/// refused before any of them changes state, and returns the delay in samples
/// its impulse will have (L - 1). Same exceptions and messages.
int validate_modal_matrix(const Eigen::MatrixXd& params, double sample_time);

/// Exact equality of two modal matrices, shape and values, as the impulse
/// cache compares its keys: samples under equal matrices share one impulse.
bool same_modal_matrix(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b);

}  // namespace control
