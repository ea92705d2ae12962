#pragma once

#include <string>

namespace vantrel::joint_tracker {

/// The longest impulse horizon, in samples, that the optimisers accept from a
/// controller model: the samples its impulse response takes to die out at
/// the sample period, by the options' measure (moving_avg_window_samples,
/// zero_tol_ratio, settle_consecutive_samples). Every matrix of a window
/// programme grows with the horizon, squared or cubed: with the default
/// options a window of a model at this limit spans 1,400 samples, and a
/// 60-sample call on two such axes takes about 0.3 s (order 2) to 0.6 s
/// (order 16) and 86 MB of heap (bench/joint_tracker_horizon_bench.cpp),
/// where a mode with ζ = 0.001 at 10 ms took close to a minute and 3 GB.
///
/// A model that asks for more (damping too light for the period) is refused,
/// naming its file and axis, rather than cut short: a window blind to the
/// ringing beyond its end would command motions that excite the mode, and
/// the result would not show it. A longer sample period or better damping
/// brings such a model within the limit.
inline constexpr int kMaxImpulseHorizonSamples = 800;

/// The options of the tracking optimisation. A plain record with no invariants
/// of its own: it is validated where it is used, against the sample period of
/// that use (detail::ValidateOptimizerOptions), and each field's accepted
/// values are given beside it.
struct JointTrackerOptimizerOptions {
  /// The knob of how closely the output tracks: the weight of the squared
  /// deviation of each command from the command that holds the output on
  /// the reference sample it serves (the axis's origin, its first reference
  /// sample, plus the sample's change from it divided by the model's DC gain
  /// K; the sample itself where K is zero or not finite) in the tracking
  /// cost; finite, > 0. With the commands clear of their bounds the tracked
  /// error is 1/(1 + 1/lam_u) of the raw reference's on every joint, whatever
  /// its model, as long as the raw error is slow against the loop (0.0099 of
  /// it at the default 0.01, 0.5 at 1).
  double lam_u = 0.01;
  /// An axis's command bound is this factor times the largest absolute
  /// deviation of its reference from its origin over |K| (K the model's DC
  /// gain, taken as 1 where it is zero or not finite), at least 1e-4 rad:
  /// the same room around the commands that hold the output on the
  /// reference at any gain; finite, > 0.
  double input_bound_scale = 2.0;
  /// Factor of the apply count (commands applied per solved window); finite, > 0.
  double n_apply_scale = 0.75;
  /// Second factor of the apply count: max(1, ⌊h · n_apply_horizon_scale ·
  /// n_apply_scale⌋), h the impulse horizon in samples; finite, > 0.
  double n_apply_horizon_scale = 1.0;
  /// Blends consecutive window solutions where they overlap.
  bool is_command_window_overlap_enabled = false;
  /// Overlap length in apply counts (rounded); overlap is off when ≤ 0; finite.
  double window_overlap_scale = 0.5;
  /// Hann window length that smooths the command increments of a whole
  /// trajectory; 0 or 1 means none; ≥ 0.
  int output_du_smoothing_window_samples = 0;
  /// Moving-average window of the impulse-horizon estimate; > 0, and with
  /// settle_consecutive_samples at most max_impulse_samples.
  int moving_avg_window_samples = 25;
  /// Relative level below which the impulse response counts as settled; finite, > 0.
  double zero_tol_ratio = 1e-5;
  /// Consecutive settled samples that end the impulse horizon; > 0, and with
  /// moving_avg_window_samples at most max_impulse_samples.
  int settle_consecutive_samples = 20;
  /// Longest impulse response examined, in samples; > 2.
  int max_impulse_samples = 5000;
  /// "identity": the decision variables are the window's commands;
  /// "truncated_svd": the coefficients of a truncated right-singular-vector basis.
  std::string basis_mode = "identity";
  /// Error target that sets the retained count of a truncated basis; finite, in [0, 1].
  double basis_target_je = 0.1;
  /// Enables the effort bound `basis_max_jc` on the retained count.
  bool basis_max_jc_enabled = false;
  /// Effort bound; finite and > 0 when enabled, not examined otherwise.
  double basis_max_jc = 0.0;
  /// Lower limit of the retained count; > 0.
  int basis_min_count = 1;
  /// Upper limit of the retained count; 0 means none, else ≥ basis_min_count.
  int basis_max_count = 0;
  /// Weight of the squared basis coefficients (truncated basis only); finite, ≥ 0.
  double basis_lam_c = 1e-6;
  /// Weight of the squared first differences of the commands (truncated basis only); finite, ≥ 0.
  double basis_lam_du = 0.0;
  /// Weight of the squared second differences of the commands (truncated basis only); finite, ≥ 0.
  double basis_lam_ddu = 0.0;
};

}  // namespace vantrel::joint_tracker
