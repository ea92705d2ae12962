#pragma once

#include <Eigen/Core>

#include "vantrel/joint_tracker/detail/matrix.h"
#include "vantrel/joint_tracker/optimizer_options.h"

namespace vantrel::joint_tracker::detail {

/// The decision-variable basis and quadratic cost matrix of one axis's
/// tracking QP, for an N×N forced-response matrix G.
///
/// Not reduced: the decision vector is the window's N commands u and the cost
/// matrix is GᵀG + lam_u·I. Reduced: u = B·z with B the r < N leading right
/// singular vectors of G, and the cost matrix is (GB)ᵀ(GB) + lam_u·BᵀB +
/// basis_lam_c·I + the difference penalties of the commands.
///
/// lam_u weighs ‖u − c‖², the commands' deviation from their targets c (the
/// window reference divided by the model's DC gain), so that a joint at rest
/// on its reference costs nothing; the targets enter only the QP's linear
/// term, which needs the same weight.
struct ReducedInputBasis {
  bool reduced = false;
  Matrix basis;          ///< B, N×r; 0×0 when not reduced
  Matrix lifted_basis;   ///< G·B, N×r; 0×0 when not reduced
  Matrix hessian;        ///< N×N when not reduced, r×r when reduced
  double lam_u = 0.0;    ///< the command weight `hessian` was built with
};

/// Builds the basis of `options.basis_mode` for the forced-response matrix G.
///
/// "truncated_svd" keeps r = min(max_eff, max(⌈(1 − basis_target_je²)·n⌉,
/// min_eff)) directions, min_eff = min(basis_min_count, n) and max_eff =
/// basis_max_count (n when 0 or above n); with the effort bound enabled, r is
/// the largest candidate in [min_eff, r] whose √(Σ 1/σ²/n) stays within
/// basis_max_jc (min_eff when none). When r = N the identity result is
/// returned. The basis and difference weights act only on a reduced basis.
/// @throws std::invalid_argument "Lifted input matrix must be square." (G not
///   square, or empty in truncated mode), "lam_u must be finite and
///   positive.", "Unsupported basis_mode.", "SVD returned no singular
///   values.", "basis_max_count must be greater than or equal to
///   basis_min_count.", "retained_count must be between 0 and the horizon
///   length."; std::runtime_error "Native reduced TSVD basis construction
///   failed." when the decomposition fails or is not finite.
ReducedInputBasis BuildReducedInputBasis(const Matrix& forced_response, const JointTrackerOptimizerOptions& options);

/// Adds weight·(D_k·B)ᵀ(D_k·B) to `cost`, D_k the forward difference of order
/// k = `order` (1 or 2) over B's N rows: a penalty of weight·‖D_k·u‖² on the
/// commands u = B·z. Adds nothing when weight ≤ 0 or N ≤ order.
void AddDifferencePenalty(Eigen::MatrixXd& cost, const Eigen::MatrixXd& basis, int order, double weight);

}  // namespace vantrel::joint_tracker::detail
