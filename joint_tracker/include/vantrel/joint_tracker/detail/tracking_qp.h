#pragma once

// The model-predictive QP of one axis over one window:
//
//   minimise ½·zᵀHz + qᵀz  subject to  lower ≤ T·z ≤ upper  [and s·z = 0],
//
// solved from a Cholesky factor of H when the bound-free optimum, or a few
// active-set steps from the bounds it breaks, pass the optimality check; else
// with the conic solver bridge (a temporary Clarabel solver per call) and an
// exact polish on the active set it finds (see below).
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
  Eigen::MatrixXd matrix;  ///< H itself, dense: the optimality check and the refinement step read it
  Eigen::SparseMatrix<double, Eigen::ColMajor, int> upper_triangle;  ///< non-zero elements on and above the diagonal
  Eigen::Index size() const { return upper_triangle.cols(); }
};

/// How a window is solved, and when its commands are accepted.
///
/// An axis's cost matrix H is the same for every window (the windows differ
/// only in q), so it is checked and factored once per axis (FactorHessian) and
/// every window reuses the factor; the pinned first window reuses it too, its
/// pin costing two more triangular solves. Then, in this order:
///
/// 1. Bound-free: the optimum without the bounds, on the pin when there is
///    one, from the factor (z = −H⁻¹q: two triangular solves; with the pin,
///    moved onto it along H⁻¹sᵀ and refined once against H). When every
///    command lies within [lower, upper] and the point passes the check below
///    with no bound multiplier, it is the window's solution and no conic
///    solve runs: O(N²) per window. Most windows end here: the optimisers'
///    bounds are twice the largest target. When it breaks bounds, the
///    active-set steps of 3 start from the bounds it breaks; a point they
///    accept is the solution too.
/// 2. Conic: otherwise the QP goes to Clarabel, as a temporary solver held to
///    1e-12 (duality gap and feasibility) through native::solver::
///    SolveProgramme and CheckSolution.
/// 3. Polish: the solver's point names the active set (a bound holds a
///    command where the row's multiplier exceeds its slack). The QP with
///    those bounds as equalities is solved exactly with H's factor, a few
///    active-set steps correct the set (releasing bounds whose multipliers
///    have the wrong sign, holding commands that break theirs), and the
///    result is taken when its multipliers have the right signs and it passes
///    the check below. Commands accepted at step 1 or 3 are the QP's optimum
///    to rounding: within 1e-9 of a dense KKT solve of the same QP, at lam_u
///    from 1e-4 to 1 (the tests hold it there).
/// 4. Otherwise, the conic point as the solver left it: taken when its status
///    is Solved or AlmostSolved; any other status ("InsufficientProgress",
///    "MaxIterations", …) does not condemn the window by itself. Held to
///    1e-12, Clarabel gives up within a few iterations, far from the optimum,
///    on windows whose bounds lie orders of magnitude beyond the commands;
///    there the bounds cannot be active. The window then takes the first of
///    these points that passes the check below: the solver's own point,
///    certified by its bound multipliers; the bound-free optimum of step 1,
///    certified by zero multipliers. If neither passes (an infeasible window,
///    or one whose bounds are active and whose solve failed), the window fails
///    with the solver's status.
///
/// Steps 1 and 3 move the commands off the conic point by no more than the
/// solver's own tolerance leaves it from the optimum: up to about 3e-7 rad
/// along H's softest directions at the default lam_u = 0.01, 3e-5 rad at
/// lam_u = 1e-4; where a bound binds, the same bounds bind.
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
/// The stationarity test alone does not bound the distance to the optimum (it
/// leaves complementarity to δ); the exact solves of steps 1 and 3 do. Since
/// H ⪰ lam_u·I, a point that passes lies within ‖residual‖₂ / lam_u of the
/// optimum of the QP with its bounds widened by δ.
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
/// response against the window's relative reference w, and c the commands'
/// targets (`targets`; both N values):
///
///   minimise ½·‖G·u + e‖² + ½·lam_u·‖u − c‖² (+ the reduced basis's own
///   penalties on z), u = B·z when reduced,
///
/// so q = Gᵀe − lam_u·c, or (G·B)ᵀe − lam_u·Bᵀc when reduced, with
/// lam_u = `basis.lam_u`. The optimisers pass c = w/K, K the model's DC gain
/// (c = w where K is zero or not finite): each command is drawn towards the
/// command that holds the output on the reference row it serves, so a joint
/// at rest on its reference is at the optimum whatever its gain. Bounds act
/// on every command u and, with `pin_first_command`, the first command is
/// fixed at the origin. Returns the N commands.
/// @throws std::invalid_argument "Lifted residual shape mismatch." (identity)
///   or "Reduced basis residual shape mismatch." (reduced) when e's length
///   differs from G's rows; "Window reference shape mismatch." when c's
///   length does; "Reduced basis shape mismatch." when B and G·B differ in
///   shape; then the errors of SolveTrackingQp.
std::vector<double> SolveWindowQp(const Matrix& forced_response, const ReducedInputBasis& basis,
                                  const std::vector<double>& residual, const std::vector<double>& targets,
                                  double* peak_unconstrained_command, bool pin_first_command, double lower,
                                  double upper);

/// The same window QP with the basis's cost matrix already factored
/// (FactorHessian of `basis.hessian`). With the default `kkt_solver` the
/// commands equal those of the overload above.
std::vector<double> SolveWindowQp(const Matrix& forced_response, const ReducedInputBasis& basis,
                                  const FactoredHessian& hessian, const std::vector<double>& residual,
                                  const std::vector<double>& targets, double* peak_unconstrained_command,
                                  bool pin_first_command, double lower, double upper,
                                  TrackingKktSolver kkt_solver = TrackingKktSolver::kFaer);

}  // namespace vantrel::joint_tracker::detail
