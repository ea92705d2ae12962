#pragma once

// The model-predictive QP of one axis over one window:
//
//   minimise ½·zᵀHz + qᵀz  subject to  lower ≤ T·z ≤ upper  [and s·z = 0],
//
// solved with the conic solver bridge (a temporary Clarabel solver per call).
// Commands, references and residuals are relative to the axis origin, so the
// optional equality row s·z = 0 pins the first command at the origin.
//
// A dense T (a truncated basis) reaches the solver with the commands u = T·z
// as variables of their own, bound one by one, and T in equality rows
// T·z − u = 0: the same optimum in z as bounds written on the rows of T, at a
// fraction of the factorisation work (T's entries couple no bound row to the
// whole of z).

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <vector>

#include "vantrel/joint_tracker/detail/matrix.h"
#include "vantrel/joint_tracker/detail/reduced_input_basis.h"

namespace vantrel::joint_tracker::detail {

/// How Clarabel factors the KKT systems of the tracking QPs. Both give the
/// same commands up to the solver tolerance.
enum class TrackingKktSolver {
  /// faer's supernodal LDL, what the optimisers use: it factors the dense
  /// cost block with blocked, vectorised kernels, several times faster than
  /// QDLDL at N ≈ 2000 and about as fast at N ≈ 250.
  kFaer,
  /// Clarabel's own QDLDL, column by column; kept as the peer the
  /// benchmarks measure against.
  kQdldl,
};

/// A cost matrix H that passed the unconstrained pre-check (finite,
/// symmetric within 1e-12 relative, positive definite), with its Cholesky
/// factor and its upper triangle in compressed-column form. An axis's cost
/// matrix is the same for every window, so the optimisers check and factor it
/// once and reuse it.
struct FactoredHessian {
  Eigen::LLT<Eigen::MatrixXd> cholesky;
  Eigen::SparseMatrix<double, Eigen::ColMajor, int> upper_triangle;  ///< non-zero elements on and above the diagonal
  Eigen::Index size() const { return upper_triangle.cols(); }
};

/// When a window counts as solved. Clarabel runs to 1e-12 (duality gap and
/// feasibility); a point it reports as Solved or AlmostSolved is taken as it
/// is. Any other status ("InsufficientProgress", "MaxIterations", …) does
/// not condemn the window by itself. Held to 1e-12, Clarabel gives up within
/// a few iterations, far from the optimum, on windows whose bounds lie
/// orders of magnitude beyond the commands; there the bounds cannot be
/// active. The window then takes, in this order, the first of these points
/// that passes the check below:
///
/// 1. the solver's own point, certified by its bound multipliers;
/// 2. the optimum of the QP without its bounds (−H⁻¹q, moved onto the pin
///    along H⁻¹sᵀ), certified by zero multipliers: when the bounds hold
///    there, it is the QP's optimum.
///
/// If neither passes (an infeasible window, or one whose bounds are active
/// and whose solve failed), the window fails with the solver's status.
///
/// The check, with δ = kTrackingQpBoundTolerance · max(1, |lower|, |upper|):
///
/// - bounds: every command (T·z)ᵢ lies within [lower − δ, upper + δ];
/// - pin: |s·z| ≤ kTrackingQpBoundTolerance · max(1, ‖T·z‖∞);
/// - stationarity: ‖H·z + q + Tᵀλ + μ·s‖∞ ≤ kTrackingQpStationarityTolerance ·
///   max(1, ‖q‖∞, ‖H·z‖∞), λ being the bound multipliers kept only on
///   commands that sit at the bound they push against (within δ), and μ the
///   least-squares multiplier of the pinned row.
///
/// Both are reachable with a wide margin: the Cholesky factor of H, whose
/// condition the lam_u·I term caps, leaves residuals near 1e-15 relative.
/// Since H ⪰ lam_u·I, a point that passes lies within ‖residual‖₂ / lam_u of
/// the optimum of the QP with its bounds widened by δ.
inline constexpr double kTrackingQpBoundTolerance = 1e-9;         ///< relative, see above
inline constexpr double kTrackingQpStationarityTolerance = 1e-9;  ///< relative, see above

/// Runs the unconstrained pre-check on `hessian`, element by element in row
/// order, and factors it.
/// @throws std::invalid_argument "Unconstrained QP Hessian must contain only
///   finite values.", "Unconstrained QP Hessian must be symmetric.",
///   "Unconstrained QP Hessian must be positive definite.", "QP quadratic
///   matrix must be square.".
FactoredHessian FactorHessian(const Matrix& hessian);

/// Solves the tracking QP with cost matrix H, gradient q, constraint matrix T
/// (m×n), symmetric bounds [lower, upper] on every row of T·z and, when
/// `equality_row` is given, s·z = 0. Returns z (n values).
///
/// `peak_unconstrained_command`, when given, is raised to the largest
/// |T·z₀| of the unconstrained optimum z₀ = −H⁻¹q (it may be raised even when
/// the call then fails).
/// @throws std::invalid_argument, in this order: "Clarabel QP objective shape
///   mismatch.", "QP bounds must be finite and ordered.", "QP constraint
///   matrix must be non-empty.", "Clarabel QP constraint shape mismatch.",
///   "QP constraint matrix storage shape mismatch.", "QP constraint matrix
///   must contain only finite values.", "Clarabel QP gradient must contain
///   only finite values.", the errors of FactorHessian, "QP equality row
///   shape mismatch.", "QP equality row must contain only finite values.".
/// @throws std::runtime_error "Unconstrained QP solution is not finite.";
///   "Clarabel Joint Tracker QP solve failed with status <status>
///   (primal_residual=<r>, dual_residual=<r>)." for any status other than
///   Solved and AlmostSolved when no point passes the check (see above);
///   "Clarabel returned the wrong solution size.";
///   "Clarabel returned a non-finite solution."; the bridge's own errors.
std::vector<double> SolveTrackingQp(const Matrix& hessian, const std::vector<double>& gradient,
                                    const Matrix& constraint, double* peak_unconstrained_command,
                                    const std::vector<double>* equality_row, double lower, double upper);

/// The same solve with a cost matrix checked and factored beforehand: no
/// per-call factorisation of H; `kkt_solver` picks the KKT factorisation (the
/// overload above uses kFaer).
std::vector<double> SolveTrackingQp(const FactoredHessian& hessian, const std::vector<double>& gradient,
                                    const Matrix& constraint, double* peak_unconstrained_command,
                                    const std::vector<double>* equality_row, double lower, double upper,
                                    TrackingKktSolver kkt_solver = TrackingKktSolver::kFaer);

/// The window QP of one axis, with e = F·x − w the residual of the free
/// response against the window's relative reference w (both N values):
///
///   minimise ½·‖G·u + e‖² + ½·lam_u·‖u − w‖² (+ the reduced basis's own
///   penalties on z), u = B·z when reduced,
///
/// so q = Gᵀe − lam_u·w, or (G·B)ᵀe − lam_u·Bᵀw when reduced, with
/// lam_u = `basis.lam_u`. Each command is drawn towards the reference row it
/// serves, not towards the origin, so a joint at rest on its reference is at
/// the optimum. Bounds act on every command u and, with `pin_first_command`,
/// the first command is fixed at the origin. Returns the N commands.
/// @throws std::invalid_argument "Lifted residual shape mismatch." (identity)
///   or "Reduced basis residual shape mismatch." (reduced) when e's length
///   differs from G's rows; "Window reference shape mismatch." when w's
///   length does; "Reduced basis shape mismatch." when B and G·B differ in
///   shape; then the errors of SolveTrackingQp.
std::vector<double> SolveWindowQp(const Matrix& forced_response, const ReducedInputBasis& basis,
                                  const std::vector<double>& residual, const std::vector<double>& reference,
                                  double* peak_unconstrained_command, bool pin_first_command, double lower,
                                  double upper);

/// The same window QP with the basis's cost matrix already factored
/// (FactorHessian of `basis.hessian`). With the default `kkt_solver` the
/// commands equal those of the overload above.
std::vector<double> SolveWindowQp(const Matrix& forced_response, const ReducedInputBasis& basis,
                                  const FactoredHessian& hessian, const std::vector<double>& residual,
                                  const std::vector<double>& reference, double* peak_unconstrained_command,
                                  bool pin_first_command, double lower, double upper,
                                  TrackingKktSolver kkt_solver = TrackingKktSolver::kFaer);

}  // namespace vantrel::joint_tracker::detail
