#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "vantrel/native/row_major_matrix.h"
#include "vantrel/util/timing/joint_trajectory.h"

namespace vantrel::control::shaper {

/// Size, timings, solver-cache use and constraint violations of one explicit
/// modal switch programme. Times are seconds from a monotonic clock.
struct ExplicitModalSwitchQpReport {
  /// The conic solver's status name ("Solved", "AlmostSolved", ...).
  std::string status;
  /// ½·xᵀPx + qᵀx + c, the constant c included; empty when the solver
  /// reports no finite objective.
  std::optional<double> objective_value;
  double assembly_time_s = 0.0;          ///< validation and assembly
  double conic_conversion_time_s = 0.0;  ///< two-sided rows to cones
  double solve_time_s = 0.0;             ///< solver inputs prepared and solved
  double solver_setup_time_s = 0.0;      ///< building the solver; 0 when reused
  double solver_iteration_time_s = 0.0;  ///< the solver's iterations
  bool solver_cache_hit = false;         ///< the workspace's solver was reused
  double solver_update_time_s = 0.0;     ///< new numbers pushed into it; 0 when built
  std::size_t solver_cache_hits = 0;     ///< workspace hits after this solve; 0 without one
  std::size_t solver_cache_misses = 0;   ///< workspace misses after this solve; 1 without one
  std::size_t solver_cache_entry_count = 0;      ///< 1 with a workspace, 0 without
  std::size_t solver_cache_estimated_bytes = 0;  ///< the cache's estimate; 0 without a workspace
  std::size_t variable_count = 0;                ///< n
  std::size_t constraint_count = 0;              ///< two-sided rows before conic conversion
  std::size_t quadratic_nonzeros = 0;            ///< stored entries of the symmetric P
  std::size_t constraint_nonzeros = 0;           ///< stored entries of the constraint matrix
  /// 4·(2·(n + 1) + 3·(quadratic_nonzeros + constraint_nonzeros)): 32-bit
  /// column starts of both matrices and a 32-bit index and a double per entry.
  std::size_t matrix_storage_bytes = 0;
  double max_constraint_violation = 0.0;     ///< worst two-sided row violation, >= 0
  double max_modal_dynamics_residual = 0.0;  ///< worst |row − bound| over the cascade rows
  double max_terminal_residual_bound_violation_rad = 0.0;  ///< worst terminal bound row violation, >= 0
};

/// The planned switch segment with the predicted vibration of every
/// modelled axis. The per-axis maps are keyed by joint index, ascending.
/// With N window samples, L fixed-tail samples and H terminal samples:
struct ExplicitModalSwitchOptimizationResult {
  /// N samples on the reference's times, with the planned velocities and
  /// accelerations and jerks as their sample-aligned first difference.
  util::timing::JointTrajectory trajectory;
  /// Cascade state after each of the N + L + H samples, (N + L + H) × state size.
  std::map<std::size_t, native::RowMajorMatrixXd> modal_states_by_axis;
  /// Modelled output after each sample, (N + L + H) × 1, rad.
  std::map<std::size_t, native::RowMajorMatrixXd> modal_response_by_axis_rad;
  /// The last H outputs minus the final command, H × 1, rad.
  std::map<std::size_t, native::RowMajorMatrixXd> terminal_residual_by_axis_rad;
  std::map<std::size_t, double> terminal_rms_residual_by_axis_rad;   ///< root mean square, rad
  std::map<std::size_t, double> terminal_peak_residual_by_axis_rad;  ///< largest magnitude, rad
  /// Σ over axes of Σ residual² / amplitude², amplitude = max(1 mrad, |move|).
  double normalized_terminal_residual_energy = 0.0;
  double max_terminal_residual_rad = 0.0;      ///< largest per-axis peak
  double average_terminal_residual_rad = 0.0;  ///< mean of the per-axis peaks
  ExplicitModalSwitchQpReport report;
};

}  // namespace vantrel::control::shaper
