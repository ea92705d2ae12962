/*
 * Rejects optimizer options that the horizon estimate, the input basis or the window solve could
 * not work with. The checks run in order and the first failure throws std::invalid_argument, so
 * later ones go unreported.
 */
#include "vantrel/joint_tracker/detail/optimizer_options_check.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace vantrel::joint_tracker::detail {

namespace {

void Require(bool condition, const char* message) {
  if (!condition) {
    throw std::invalid_argument(message);
  }
}

// NaN and infinity both fail, which a plain comparison with zero would not ensure for infinity.
bool FinitePositive(double value) { return std::isfinite(value) && value > 0.0; }

}  // namespace

void ValidateOptimizerOptions(const JointTrackerOptimizerOptions& options, double sample_time_s) {
  Require(FinitePositive(sample_time_s), "sample_time_s must be finite and positive.");
  // lam_u is added to the diagonal of GᵀG, which alone is only positive semidefinite; a positive
  // value makes the cost positive definite.
  Require(FinitePositive(options.lam_u), "lam_u must be finite and positive.");
  Require(FinitePositive(options.input_bound_scale), "input_bound_scale must be finite and positive.");
  Require(FinitePositive(options.n_apply_scale), "n_apply_scale must be finite and positive.");
  Require(FinitePositive(options.n_apply_horizon_scale), "n_apply_horizon_scale must be finite and positive.");
  // Zero and negative values pass on purpose of their meaning: CrossFadeWeights then turns the
  // blending off.
  Require(std::isfinite(options.window_overlap_scale), "window_overlap_scale must be finite.");
  Require(options.output_du_smoothing_window_samples >= 0,
          "output_du_smoothing_window_samples must be non-negative.");
  Require(options.moving_avg_window_samples > 0, "moving_avg_window_samples must be positive.");
  Require(FinitePositive(options.zero_tol_ratio), "zero_tol_ratio must be finite and positive.");
  Require(options.settle_consecutive_samples > 0, "settle_consecutive_samples must be positive.");
  Require(options.max_impulse_samples >= 3, "max_impulse_samples must be greater than 2.");
  // The horizon estimate looks for a quiet run of settle_consecutive_samples
  // averages starting at index moving_avg_window_samples or later, inside
  // max_impulse_samples; a run that cannot fit is never found, and every
  // axis then gets the longest horizon, whose dense prediction matrices make
  // even a short reference take hours. Summed in 64 bits: each may be as
  // large as INT_MAX.
  Require(static_cast<std::int64_t>(options.moving_avg_window_samples) + options.settle_consecutive_samples <=
              options.max_impulse_samples,
          "moving_avg_window_samples + settle_consecutive_samples must not exceed max_impulse_samples, or the "
          "impulse response can never be found settled.");
  Require(options.basis_mode == "identity" || options.basis_mode == "truncated_svd",
          "basis_mode must be identity or truncated_svd.");
  // The basis keeps about (1 − target²)·n directions: with n = 100, a target of 0.5 keeps 75
  // before the count limits, 0 keeps all, and 1 leaves the choice to basis_min_count.
  Require(std::isfinite(options.basis_target_je) && options.basis_target_je >= 0.0 && options.basis_target_je <= 1.0,
          "basis_target_je must be finite and between 0 and 1.");
  // The limit is not read while disabled, so its value may then be anything.
  if (options.basis_max_jc_enabled) {
    Require(FinitePositive(options.basis_max_jc), "basis_max_jc must be finite and positive when enabled.");
  }
  Require(options.basis_min_count > 0, "basis_min_count must be positive.");
  Require(options.basis_max_count >= 0, "basis_max_count must be non-negative.");
  // Zero means no upper limit. A cap below the minimum would leave no count that satisfies both.
  Require(options.basis_max_count == 0 || options.basis_max_count >= options.basis_min_count,
          "basis_max_count must be zero or at least basis_min_count.");
  const std::pair<const char*, double> weights[] = {
      {"basis_lam_c", options.basis_lam_c}, {"basis_lam_du", options.basis_lam_du}, {"basis_lam_ddu", options.basis_lam_ddu}};
  // Zero is allowed and switches a penalty off. The names travel with the values so that the
  // message tells which weight failed.
  for (const auto& [name, value] : weights) {
    if (!std::isfinite(value) || value < 0.0) {
      throw std::invalid_argument(std::string(name) + " must be finite and non-negative.");
    }
  }
}

}  // namespace vantrel::joint_tracker::detail
