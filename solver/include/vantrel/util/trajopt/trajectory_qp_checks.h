#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vantrel/util/timing/joint_state_limits.h"
#include "vantrel/util/trajopt/trajectory_qp_request.h"

namespace vantrel::util::trajopt {

// The checks `PlanTrajectoryQp` runs on a request before assembling anything.
// Each throws std::invalid_argument with the quoted text at its first failure
// and changes nothing.

/// The sampling grid of a trajectory QP.
struct TrajectoryQpGrid {
  std::uint64_t sample_count = 0;  ///< N >= 2
  double sample_period_s = 0.0;    ///< dt, finite and positive
};

/// The grid of `request`: that of `qtraj_ref` when it is given (its first
/// time step is the period; a given `N` or `dt` must agree with it), else the
/// given `N` and `dt`.
///
/// @throws std::invalid_argument, with a reference: "qtraj_ref must contain
///   at least 2 samples.", "qtraj_ref timestamps must be finite and strictly
///   increasing.", "qtraj_ref must be uniformly sampled to define a
///   fixed-grid QP." (a step more than 1e-5·|d0| + 1e-8 from the first step
///   d0), "N must match qtraj_ref.N when both are supplied.", "dt must match
///   the sample period of qtraj_ref when both are supplied." (same
///   tolerance); without one: "N must be at least 2 or inferred from
///   qtraj_ref.", "dt must be finite and greater than zero or inferred from
///   qtraj_ref.".
TrajectoryQpGrid ResolveGrid(const TrajectoryQpRequest& request);

/// An absent vector passes; a present one needs `joint_count` finite entries.
/// @throws std::invalid_argument "<name> must have shape (<joint_count>,)."
///   or "<name> must contain only finite values.".
void ValidateBoundaryVector(std::string_view name, const std::optional<Eigen::VectorXd>& vector,
                            Eigen::Index joint_count);

/// An absent box passes; a present one needs `joint_count` joints (its own
/// invariants hold by construction).
/// @throws std::invalid_argument "limits.<name> must have shape
///   (<joint_count>,).".
void ValidateLimitBox(std::string_view name, const std::optional<timing::JointStateBox>& box,
                      Eigen::Index joint_count);

/// Checks one additional position cost for a position vector of
/// `expected_size` = N·n entries.
///
/// Convexity: the smallest eigenvalue of the symmetric part ½(Q + Qᵀ) must
/// be at least −tol, tol = max(1e-9, N·n·ε·max|Q|). It is read from the
/// signs of the pivots of a sparse LDLᵀ factorisation of ½(Q + Qᵀ) + tol·I
/// (no pivot is negative exactly when that holds), so time and memory follow
/// the non-zeros of the factor, linear in N for a banded cost.
///
/// @throws std::invalid_argument, first failure in this order: "position
///   cost name must be nonempty." (only blanks, tabs, newlines and carriage
///   returns), "position cost quadratic_matrix has the wrong shape.",
///   "position cost linear_vector has the wrong shape.", "position cost
///   values and constant_term must be finite.", "position cost
///   quadratic_matrix must be symmetric." (an entry differs from its mirror
///   by more than 1e-9), "position cost quadratic_matrix convexity could not
///   be verified." (the factorisation broke down on a zero or non-finite
///   pivot), "position cost quadratic_matrix must be positive semidefinite."
///   (an eigenvalue below −tol).
void ValidatePositionCost(const TrajectoryQpPositionCost& cost, Eigen::Index expected_size);

}  // namespace vantrel::util::trajopt
