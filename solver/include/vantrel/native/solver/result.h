#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::native::solver {

/// Outcome of one conic solve. Any terminal status of the solver is reported
/// here, never thrown: the caller decides what "MaxIterations" means to it.
struct Result {
  /// "Unsolved", "Solved", "PrimalInfeasible", "DualInfeasible",
  /// "AlmostSolved", "AlmostPrimalInfeasible", "AlmostDualInfeasible",
  /// "MaxIterations", "MaxTime", "NumericalError", "InsufficientProgress" or
  /// "CallbackTerminated".
  std::string status;
  bool solved = false;         ///< status is "Solved"
  bool almost_solved = false;  ///< status is "AlmostSolved"
  /// Primal solution x (length n), whatever the status.
  Eigen::VectorXd solution;
  /// Dual solution z (length m, one per constraint row, in row order),
  /// whatever the status: lets a caller check optimality itself when the
  /// solver stops short of its own tolerances.
  Eigen::VectorXd dual;
  /// ½·xᵀPx + qᵀx as Clarabel reports it; empty when not finite.
  std::optional<double> objective_value;
  double solve_time_s = 0.0;        ///< solve time as Clarabel reports it
  double setup_time_s = 0.0;        ///< building a new solver; 0 on a cache hit
  double solve_wall_time_s = 0.0;   ///< Clarabel's solve call, steady clock
  std::uint32_t iterations = 0;     ///< interior-point iterations
  double primal_residual = 0.0;
  double dual_residual = 0.0;
  bool cache_hit = false;           ///< the cached solver took the new numbers in place
  double update_time_s = 0.0;       ///< in-place updates; 0 when a solver was built
  std::uint64_t estimated_bytes = 0;  ///< memory the cache holds for its structure
};

}  // namespace vantrel::native::solver
