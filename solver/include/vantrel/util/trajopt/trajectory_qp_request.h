#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/native/solver/sparse_matrix.h"
#include "vantrel/util/timing/joint_state_limits.h"
#include "vantrel/util/timing/joint_trajectory.h"

namespace vantrel::util::trajopt {

/// One extra cost ½·pᵀQp + cᵀp + d on the stacked position vector p of a
/// trajectory QP, whose entry k·n + j is joint j at sample k (N samples, n
/// joints, so p has N·n entries).
///
/// A plain record: `PlanTrajectoryQp` checks it against the request's grid
/// (see `ValidatePositionCost`) before anything is assembled.
struct TrajectoryQpPositionCost {
  /// Q, N·n × N·n, symmetric positive semidefinite.
  native::solver::SparseMatrix quadratic_matrix;
  /// c, N·n entries.
  Eigen::VectorXd linear_vector;
  /// d; it changes the reported objective, never the plan.
  double constant_term = 0.0;
  /// Label echoed in the report; must hold a character other than blank,
  /// tab, newline and carriage return.
  std::string name;
};

/// A fixed-grid joint trajectory planning problem: N samples dt seconds
/// apart for n joints, whose positions, velocities and accelerations are tied
/// together by trapezoidal integration, pinned by the given boundary values,
/// kept inside the given limit boxes, and chosen to minimise
///
///   w_acc·Σ a² + w_jerk·Σ jerk²·dt + w_track·Σ (p − ref)² + Σ additional costs
///
/// with jerk = (a(k+1) − a(k)) / dt. The grid comes from `qtraj_ref` when it
/// is given, else from `N` and `dt`; n comes from `qtraj_ref`, else from the
/// first given boundary vector or limit box.
///
/// A plain record with public fields; `PlanTrajectoryQp` validates it whole
/// before solving and never modifies it.
struct TrajectoryQpRequest {
  /// Per-joint boxes on positions (`q`, rad), velocities (`qd`, rad/s),
  /// accelerations (`qdd`, rad/s²) and jerks (`qddd`, rad/s³); each present
  /// box bounds every sample.
  timing::JointStateLimits limits;
  std::optional<Eigen::VectorXd> q0;    ///< position at the first sample, rad
  std::optional<Eigen::VectorXd> qd0;   ///< velocity at the first sample, rad/s
  std::optional<Eigen::VectorXd> qdd0;  ///< acceleration at the first sample, rad/s²
  std::optional<Eigen::VectorXd> q1;    ///< position at the last sample, rad
  std::optional<Eigen::VectorXd> qd1;   ///< velocity at the last sample, rad/s
  std::optional<Eigen::VectorXd> qdd1;  ///< acceleration at the last sample, rad/s²
  /// Sample count; must match `qtraj_ref` when both are given.
  std::optional<std::uint64_t> N;
  /// Sample period in seconds; must match `qtraj_ref` when both are given.
  std::optional<double> dt;
  double w_acc = 1.0;     ///< weight of the squared accelerations
  double w_jerk = 0.01;   ///< weight of the squared jerks (times dt)
  double w_track = 0.0;   ///< weight of the squared deviation from `qtraj_ref`
  /// Find any trajectory meeting the constraints: the objective is empty
  /// whatever the weights, and additional costs are refused.
  bool feasible_only = false;
  /// Uniformly sampled reference; fixes N, dt and n when present. Only its
  /// positions and time stamps are read.
  std::optional<timing::JointTrajectory> qtraj_ref;
  std::vector<TrajectoryQpPositionCost> additional_position_costs;
};

}  // namespace vantrel::util::trajopt
