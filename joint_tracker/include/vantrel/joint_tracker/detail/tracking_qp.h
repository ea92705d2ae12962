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
///   Solved and AlmostSolved; "Clarabel returned the wrong solution size.";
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

/// The window QP of one axis: q = Gᵀe (or (G·B)ᵀe when reduced), bounds on
/// every command u (u = B·z when reduced), and, with `pin_first_command`, the
/// first command fixed at the origin. Returns the N commands of the window.
/// @throws std::invalid_argument "Lifted residual shape mismatch." (identity)
///   or "Reduced basis residual shape mismatch." (reduced) when e's length
///   differs from G's rows; then the errors of SolveTrackingQp.
std::vector<double> SolveWindowQp(const Matrix& forced_response, const ReducedInputBasis& basis,
                                  const std::vector<double>& residual, double* peak_unconstrained_command,
                                  bool pin_first_command, double lower, double upper);

/// The same window QP with the basis's cost matrix already factored
/// (FactorHessian of `basis.hessian`). With the default `kkt_solver` the
/// commands equal those of the overload above.
std::vector<double> SolveWindowQp(const Matrix& forced_response, const ReducedInputBasis& basis,
                                  const FactoredHessian& hessian, const std::vector<double>& residual,
                                  double* peak_unconstrained_command, bool pin_first_command, double lower,
                                  double upper, TrackingKktSolver kkt_solver = TrackingKktSolver::kFaer);

}  // namespace vantrel::joint_tracker::detail
