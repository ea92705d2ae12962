#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/control/shaper/residual_switch_enumerations.h"

namespace vantrel::control::shaper {

// The report of a residual switch search, down to every QP attempt. Plain
// value records: member-wise copy, move and assignment, nothing shared
// between copies. Angles are radians, times seconds on the steady clock.
// Per-joint vectors hold one entry per joint; maps are keyed by axis index.

/// What one solved candidate produced: its timing, size, solver statistics
/// and how close it came to every limit.
struct ResidualSwitchCandidateDiagnostics {
  std::size_t duration_samples = 0;
  std::size_t switch_start_index = 0;
  std::vector<double> peak_jerk_rad_s3;                      ///< largest |jerk| of the segment
  std::vector<double> switch_start_acceleration_jump_rad_s2;  ///< |segment − raw| acceleration at the start
  std::vector<double> attach_acceleration_jump_rad_s2;        ///< |next − segment| acceleration at the attach sample
  /// Smallest clearance to the box (negative: depth of the worst violation);
  /// absent without the box.
  std::optional<std::vector<double>> acceleration_limit_margin_rad_s2;
  std::optional<std::vector<double>> velocity_limit_margin_rad_s;  ///< as above, velocity box
  std::optional<double> extra_duration_fraction;  ///< (output − raw duration) / raw duration
  std::optional<double> normalized_terminal_residual_energy;  ///< modal-aware only
  std::optional<std::map<std::size_t, double>> terminal_rms_residual_by_axis_rad;   ///< modal-aware only
  std::optional<std::map<std::size_t, double>> terminal_peak_residual_by_axis_rad;  ///< modal-aware only
  /// Present: the candidate solved but is not acceptable, and why.
  std::optional<std::string> smoothness_rejection_reason;
  ResidualSwitchCandidateSource source = ResidualSwitchCandidateSource::COMMAND_SPACE;
  std::optional<std::size_t> optimization_sample_count;  ///< coarse samples, modal-aware only
  std::optional<std::size_t> qp_variable_count;
  std::optional<std::size_t> qp_constraint_count;
  std::optional<std::size_t> qp_matrix_storage_bytes;
  std::optional<std::size_t> native_sample_count;  ///< samples of the segment
  std::optional<double> planning_time_s;
  std::optional<double> preparation_time_s;
  std::optional<double> assembly_time_s;
  std::optional<double> conic_conversion_time_s;
  std::optional<double> solve_time_s;
  std::optional<double> solver_setup_time_s;
  std::optional<double> solver_iteration_time_s;
  std::optional<bool> solver_cache_hit;
  std::optional<double> solver_update_time_s;
  std::optional<std::size_t> solver_cache_hits;  ///< the workspace's hits after this solve
  std::optional<std::size_t> solver_cache_misses;
  std::optional<std::size_t> solver_cache_entry_count;
  std::optional<std::size_t> solver_cache_estimated_bytes;
  std::optional<double> reconstruction_and_validation_time_s;
  std::optional<std::vector<double>> position_limit_margin_rad;
  std::optional<std::vector<double>> jerk_limit_margin_rad_s3;
  /// Jerk margin between coarse samples, modal-aware on a coarse grid only.
  std::optional<std::vector<double>> continuous_jerk_limit_margin_rad_s3;
  /// Per modelled axis, the largest |residual| the modal model predicts for
  /// the whole output the segment makes (raw command, segment, shaped tail,
  /// hold); absent without modelled axes or for a segment rejected before.
  std::optional<std::map<std::size_t, double>> predicted_peak_residual_by_axis_rad;
};

/// One QP attempt, in attempt order.
struct ResidualSwitchAttemptDiagnostics {
  std::size_t duration_samples = 0;
  double coarse_period_s = 0.0;  ///< period of the grid candidates are solved on
  std::string status;            ///< "feasible" or the attempt's failure text
  std::size_t ordinal = 0;       ///< 1 for the first attempt
};

/// One modal row of one axis at the attach point, flagged where it lies
/// outside what the modal switch handles well.
struct ResidualFallbackModalDiagnostics {
  std::size_t axis = 0;
  double natural_frequency_rad_s = 0.0;
  double frequency_hz = 0.0;
  double damping_ratio = 0.0;
  double samples_per_cycle = 0.0;  ///< coarse samples per period of the mode; NaN when undefined
  /// "physically_invalid_modal_value", "frequency_below_operational_minimum",
  /// "damping_below_operational_range" or "damping_above_operational_range".
  std::vector<std::string> flags;
};

/// The report of one residual switch search. The planner never sets the
/// four window fields nor `fallback_action`, and sets `fallback_reason`,
/// `failure_stage` and `fallback_detail` only when the search is exhausted;
/// its callers complete them in their own copies.
struct ResidualSwitchSearchDiagnostics {
  std::size_t attempts = 0;  ///< QP attempts spent
  std::size_t seed_duration_samples = 0;
  std::optional<ResidualSwitchCandidateDiagnostics> selected_candidate;
  /// Every attempt that produced a segment, by increasing duration.
  std::vector<ResidualSwitchCandidateDiagnostics> candidates;
  /// Details reported by attempts, the exhaustion text, callers' reasons.
  std::vector<std::string> fallback_reasons;
  std::vector<std::size_t> attempted_duration_samples;  ///< in attempt order
  std::vector<std::string> attempt_outcomes;            ///< parallel to the durations
  std::optional<double> window_solve_time_s;
  std::optional<double> window_deadline_s;
  std::optional<double> window_deadline_margin_s;
  std::optional<bool> window_timing_qualified;
  std::optional<std::string> fallback_action;
  std::optional<std::string> fallback_reason;
  std::optional<std::string> failure_stage;
  std::optional<std::string> fallback_detail;
  std::vector<ResidualSwitchAttemptDiagnostics> attempt_details;
  std::vector<ResidualFallbackModalDiagnostics> attach_point_modes;
  std::optional<double> cascade_sample_period_s;  ///< from the last attempt that reported an unstable cascade
  std::optional<double> cascade_spectral_radius;  ///< together with the period
  /// 1-based position of the selected duration in `attempted_duration_samples`.
  std::optional<std::size_t> selected_candidate_ordinal;
  std::optional<double> adaptive_feasibility_time_s;  ///< the sequential search
  std::optional<double> candidate_scan_time_s;        ///< the residual-optimal scan; 0 when none ran
  /// Per modelled axis, the largest |residual| the modal model predicts for
  /// plain shaping of the same command: what every candidate is held to.
  std::optional<std::map<std::size_t, double>> plain_shaping_peak_residual_by_axis_rad;
};

/// The `fallback_action` of an output that falls back to plain shaping:
/// "full_shaper" at a shaping weight of 1, "weighted_shaper" otherwise.
inline const char* PlainShapingFallbackAction(double shaping_weight) noexcept {
  return shaping_weight == 1.0 ? "full_shaper" : "weighted_shaper";
}

}  // namespace vantrel::control::shaper
