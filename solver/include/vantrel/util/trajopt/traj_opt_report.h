#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::util::trajopt {

/// What a trajectory QP solve did and how well its plan meets every
/// constraint, returned with each plan of `PlanTrajectoryQp`.
///
/// The violation and residual fields are recomputed from the returned
/// trajectory (or its solution vector), never copied from the solver, so a
/// caller can accept or refuse a plan on them alone. A default report is the
/// one of no solve: empty status, no objective and the request defaults.
struct TrajOptReport {
  std::string status;                  ///< solver status name, e.g. "Solved"
  std::string solver_name;             ///< "CLARABEL_DIRECT" after a solve
  bool is_optimal = false;             ///< status is "Solved"
  bool is_optimal_inaccurate = false;  ///< status is "AlmostSolved"
  /// The full objective, constant terms included; absent when the solver
  /// reports no finite objective.
  std::optional<double> objective_value;
  double solve_call_time_s = 0.0;         ///< around the conic solve call, steady clock
  std::optional<double> setup_time_s;     ///< never filled by the planner
  std::optional<double> solve_time_s;     ///< solve time as the solver reports it
  std::optional<std::uint64_t> num_iters;  ///< interior-point iterations
  bool solver_cache_hit = false;          ///< the workspace's solver took the new numbers in place
  double solver_update_time_s = 0.0;      ///< in-place updates; 0 when a solver was built
  std::uint64_t solver_cache_hits = 0;    ///< the workspace's hits after this solve; 0 without one
  std::uint64_t solver_cache_misses = 0;  ///< the workspace's misses after this solve; 1 without one
  std::uint64_t solver_cache_entry_count = 0;      ///< solvers kept: 1 with a workspace, 0 without
  std::uint64_t solver_cache_estimated_bytes = 0;  ///< the cache's byte estimate; 0 without a workspace
  std::uint64_t sample_count = 0;  ///< N
  std::uint64_t dof = 0;           ///< n
  double sample_period_s = 0.0;    ///< dt
  double acceleration_weight = 1.0;  ///< the request's `w_acc`
  double jerk_weight = 0.01;         ///< the request's `w_jerk`
  double tracking_weight = 0.0;      ///< the request's `w_track`
  bool feasible_only = false;        ///< the request's `feasible_only`
  /// Largest violation max(0, lower − r, r − upper) over the constraint rows
  /// r = A·x (integration, boundary and limit rows); +∞ when a row cannot be
  /// evaluated to a finite value.
  double max_constraint_violation = 0.0;
  double l2_constraint_violation = 0.0;    ///< Euclidean norm of the row violations
  bool all_constraints_satisfied = false;  ///< `max_constraint_violation` <= 1e-6
  double max_position_limit_violation_rad = 0.0;         ///< worst excess over the `q` box
  double max_velocity_limit_violation_rad_s = 0.0;       ///< worst excess over the `qd` box
  double max_acceleration_limit_violation_rad_s2 = 0.0;  ///< worst excess over the `qdd` box
  double max_jerk_limit_violation_rad_s3 = 0.0;          ///< worst excess of the plan's jerks over `qddd`
  /// Largest |p(k+1) − p(k) − dt/2·(v(k) + v(k+1))|.
  double max_position_dynamics_residual_rad = 0.0;
  /// Largest |v(k+1) − v(k) − dt/2·(a(k) + a(k+1))|.
  double max_velocity_dynamics_residual_rad_s = 0.0;
  /// Largest |returned − given| over every given boundary value.
  double max_boundary_residual = 0.0;
  /// The `name` of each additional position cost, in request order.
  std::vector<std::string> additional_position_cost_names;
};

}  // namespace vantrel::util::trajopt
