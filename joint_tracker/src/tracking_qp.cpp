/*
 * Minimises ½·zᵀHz + qᵀz with every command T·z kept in [lower, upper] and, optionally, one
 * further row held at zero. The entry points at the end wrap the cost matrix as raw or already
 * factored; the window variants first build the gradient and the pin row, and all of them end in
 * Solve. Solve looks for the optimum through the Cholesky factor first, and only if that yields
 * nothing does it lay out a conic programme for Clarabel. The row layout and the offset stored
 * with it must change together, because Solve uses that offset to find the bound multipliers in
 * the solver's dual.
 */
#include "vantrel/joint_tracker/detail/tracking_qp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include "tracking_qp_active_set.h"
#include "tracking_qp_optimality.h"
#include "vantrel/joint_tracker/detail/matrix_operations.h"
#include "vantrel/native/solver/programme_solve.h"

namespace vantrel::joint_tracker::detail {

namespace {

namespace solver = native::solver;

// The constraint matrix T of the QP: a dense matrix, or the identity of the
// decision vector's size, which the identity basis never materialises.
struct Constraint {
  // Null selects the identity, whose shape then comes from identity_size; with a matrix set,
  // identity_size is ignored.
  const Matrix* dense = nullptr;
  std::uint64_t identity_size = 0;

  std::uint64_t rows() const { return dense ? dense->rows : identity_size; }
  std::uint64_t cols() const { return dense ? dense->cols : identity_size; }
};

// The cost matrix as given: either still to be checked and factored, or done.
struct Hessian {
  // Exactly one of the two pointers has to be set: rows() and cols() dereference factored whenever
  // dense is null. Neither is owned.
  const Matrix* dense = nullptr;
  const FactoredHessian* factored = nullptr;

  std::uint64_t rows() const { return dense ? dense->rows : static_cast<std::uint64_t>(factored->size()); }
  std::uint64_t cols() const { return dense ? dense->cols : static_cast<std::uint64_t>(factored->size()); }
};

solver::DirectSolveMethod ToBridge(TrackingKktSolver kkt_solver) {
  return kkt_solver == TrackingKktSolver::kQdldl ? solver::DirectSolveMethod::kQdldl
                                                  : solver::DirectSolveMethod::kFaer;
}

// An empty vector counts as finite, so sizes have to be checked separately.
bool AllFinite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Runs before anything is factored or mapped. The entries of H are not looked at here;
// FactorHessian checks them when the matrix comes in raw.
void CheckProblem(const Hessian& hessian, const std::vector<double>& gradient, const Constraint& constraint,
                  double lower, double upper) {
  if (hessian.rows() != hessian.cols() || hessian.rows() != gradient.size()) {
    throw std::invalid_argument("Clarabel QP objective shape mismatch.");
  }
  // The finiteness tests also catch NaN, which lower > upper alone would let through because the
  // comparison is false. Equal bounds are accepted and fix each command.
  if (!std::isfinite(lower) || !std::isfinite(upper) || lower > upper) {
    throw std::invalid_argument("QP bounds must be finite and ordered.");
  }
  // Together with the column check that follows, this guarantees at least one variable and one
  // command in everything after it.
  if (constraint.rows() == 0 || constraint.cols() == 0) {
    throw std::invalid_argument("QP constraint matrix must be non-empty.");
  }
  if (constraint.cols() != hessian.rows()) {
    throw std::invalid_argument("Clarabel QP constraint shape mismatch.");
  }
  if (constraint.dense) {
    // Later code indexes the storage by rows and cols, so the two must agree before any entry is
    // read.
    if (constraint.dense->data.size() != constraint.rows() * constraint.cols()) {
      throw std::invalid_argument("QP constraint matrix storage shape mismatch.");
    }
    if (!AllFinite(constraint.dense->data)) {
      throw std::invalid_argument("QP constraint matrix must contain only finite values.");
    }
  }
  if (!AllFinite(gradient)) {
    throw std::invalid_argument("Clarabel QP gradient must contain only finite values.");
  }
}

// With no time limit, the iteration cap is what ends a run that does not converge, so the outcome
// does not depend on how fast the machine is.
solver::Settings TrackingSettings(solver::DirectSolveMethod kkt_solver) {
  solver::Settings settings;
  settings.max_iter = 2000;
  settings.time_limit = std::numeric_limits<double>::infinity();
  settings.verbose = false;
  settings.tol_gap_abs = 1e-12;
  settings.tol_gap_rel = 1e-12;
  settings.tol_feas = 1e-12;
  // A hundred times looser than the full tolerances; Clarabel falls back on these to call a point
  // almost solved when it can make no more progress.
  settings.reduced_tol_gap_abs = 1e-10;
  settings.reduced_tol_gap_rel = 1e-10;
  settings.reduced_tol_feas = 1e-10;
  settings.iterative_refinement_enable = true;
  settings.iterative_refinement_max_iter = 50;
  settings.max_threads = 1;
  settings.direct_solve_method = kkt_solver;
  return settings;
}

// The QP in the solver's conic form: ½·xᵀPx + qᵀx subject to A·x + s = b,
// s in the cones.
struct ConicQp {
  // Only the upper triangle is stored, which is the form Clarabel expects for P.
  solver::SparseMatrix p;
  Eigen::VectorXd q;
  solver::SparseMatrix a;
  Eigen::VectorXd b;
  // The cones cover the rows of A in order, so their sizes must add up to A's row count.
  std::vector<solver::Cone> cones;
  /// First of the m rows "command ≤ upper"; the m rows "−command ≤ −lower"
  /// follow them.
  Eigen::Index upper_bound_rows = 0;
};

// Identity T: x = z; rows, in order: the equality row (when given), z ≤ upper
// and −z ≤ −lower, one entry each.
ConicQp IdentityBoundRows(const FactoredHessian& hessian, const Eigen::VectorXd& gradient,
                          const std::vector<double>* equality_row, double lower, double upper) {
  const Eigen::Index n = gradient.size();
  const Eigen::Index equality_rows = equality_row ? 1 : 0;
  // With n = 3 and an equality row, A is 7×3: row 0 is the equality, rows 1–3 the upper bounds,
  // rows 4–6 the lower bounds, and upper_bound_rows is 1. Without it everything moves up by one
  // and the offset is 0.
  ConicQp qp{hessian.upper_triangle, gradient, solver::SparseMatrix(equality_rows + 2 * n, n),
             Eigen::VectorXd(equality_rows + 2 * n), {}, equality_rows};
  // Two bound entries per column, plus one where the equality row is non-zero. Exact counts let
  // the inserts below run without moving storage.
  Eigen::VectorXi per_column = Eigen::VectorXi::Constant(n, 2);
  for (Eigen::Index j = 0; j < n && equality_row; ++j) {
    per_column[j] += (*equality_row)[static_cast<std::size_t>(j)] != 0.0 ? 1 : 0;
  }
  qp.a.reserve(per_column);
  for (Eigen::Index j = 0; j < n; ++j) {
    if (equality_row && (*equality_row)[static_cast<std::size_t>(j)] != 0.0) {
      qp.a.insert(0, j) = (*equality_row)[static_cast<std::size_t>(j)];
    }
    qp.a.insert(equality_rows + j, j) = 1.0;
    qp.a.insert(equality_rows + n + j, j) = -1.0;
  }
  qp.a.makeCompressed();
  // b was allocated without being initialised, so these three writes must cover it completely. The
  // first is empty when there is no equality row.
  qp.b.head(equality_rows).setZero();
  qp.b.segment(equality_rows, n).setConstant(upper);
  qp.b.tail(n).setConstant(-lower);
  // The zero cone is left out, not added with size 0, when no equality row is given.
  if (equality_row) {
    qp.cones.push_back({solver::Cone::kZero, 1});
  }
  qp.cones.push_back({solver::Cone::kNonnegative, static_cast<std::uint64_t>(2 * n)});
  return qp;
}

// Dense T (m×n): x = (z, u) with the m commands u = T·z as variables of their
// own, so that T's entries appear once, in equality rows, and the bounds act
// on u alone, one entry a row. Bounds written as rows of T instead couple
// every bound row to all of z, and the KKT factorisation then pays a rank-one
// update of the whole dense block per bound row (minutes at N ≈ 2000). The
// optimum in z is the same. Rows, in order: the equality row s·z = 0 (when
// given), T·z − u = 0, u ≤ upper, −u ≤ −lower; all-zero rows of T leave u_i
// alone in its row and keep their bounds.
ConicQp DenseConstraintLifted(const FactoredHessian& hessian, const Eigen::VectorXd& gradient, const Matrix& t,
                              const std::vector<double>* equality_row, double lower, double upper) {
  const auto m = static_cast<Eigen::Index>(t.rows);
  const auto n = static_cast<Eigen::Index>(t.cols);
  const Eigen::Index equality_rows = equality_row ? 1 : 0;
  // With m = 2, n = 1 and an equality row, A is 7×3: row 0 is the equality, rows 1–2 tie u to T·z,
  // rows 3–4 are the upper bounds and rows 5–6 the lower ones, so upper_bound_rows is 1 + 2 = 3.
  ConicQp qp{hessian.upper_triangle, Eigen::VectorXd::Zero(n + m), solver::SparseMatrix(equality_rows + 3 * m, n + m),
             Eigen::VectorXd::Zero(equality_rows + 3 * m), {}, equality_rows + m};
  // Keeps H's entries and appends empty rows and columns for u. The commands carry no cost of
  // their own, here or in q, whose tail stays zero.
  qp.p.conservativeResize(n + m, n + m);
  qp.q.head(n) = gradient;
  Eigen::VectorXi per_column(n + m);
  for (Eigen::Index j = 0; j < n; ++j) {
    int count = equality_row && (*equality_row)[static_cast<std::size_t>(j)] != 0.0 ? 1 : 0;
    for (Eigen::Index i = 0; i < m; ++i) {
      count += t(static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(j)) != 0.0 ? 1 : 0;
    }
    per_column[j] = count;
  }
  // Each u_i appears three times: −1 in its tying row, 1 in its upper bound and −1 in its lower
  // bound.
  per_column.tail(m).setConstant(3);
  qp.a.reserve(per_column);
  for (Eigen::Index j = 0; j < n; ++j) {
    if (equality_row && (*equality_row)[static_cast<std::size_t>(j)] != 0.0) {
      qp.a.insert(0, j) = (*equality_row)[static_cast<std::size_t>(j)];
    }
    for (Eigen::Index i = 0; i < m; ++i) {
      if (const double value = t(static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(j)); value != 0.0) {
        qp.a.insert(equality_rows + i, j) = value;
      }
    }
  }
  for (Eigen::Index i = 0; i < m; ++i) {
    qp.a.insert(equality_rows + i, n + i) = -1.0;
    qp.a.insert(equality_rows + m + i, n + i) = 1.0;
    qp.a.insert(equality_rows + 2 * m + i, n + i) = -1.0;
  }
  qp.a.makeCompressed();
  // The equality and tying rows before this segment keep the zeros b was created with.
  qp.b.segment(equality_rows + m, m).setConstant(upper);
  qp.b.tail(m).setConstant(-lower);
  // The optional equality row and the m tying rows are adjacent, so one zero cone holds them all.
  qp.cones.push_back({solver::Cone::kZero, static_cast<std::uint64_t>(equality_rows + m)});
  qp.cones.push_back({solver::Cone::kNonnegative, static_cast<std::uint64_t>(2 * m)});
  return qp;
}

std::string FailureMessage(const solver::Result& result) {
  std::ostringstream message;
  message << "Clarabel Joint Tracker QP solve failed with status " << result.status
          << " (primal_residual=" << result.primal_residual << ", dual_residual=" << result.dual_residual << ").";
  return message.str();
}

// Returns the n entries of z, without the lifted commands. Malformed input throws
// invalid_argument; a solve without an acceptable optimum throws runtime_error. The peak is
// written before the equality row is checked and before the constrained solve, so it may have been
// raised even when the call throws.
std::vector<double> Solve(const Hessian& hessian, const std::vector<double>& gradient, const Constraint& constraint,
                          double* peak_unconstrained_command, const std::vector<double>* equality_row, double lower,
                          double upper, solver::DirectSolveMethod kkt_solver) {
  CheckProblem(hessian, gradient, constraint, lower, upper);
  // Holds the factor made here until the function returns, because the reference taken below
  // points into it.
  std::optional<FactoredHessian> factored_here;
  if (!hessian.factored) {
    factored_here = FactorHessian(*hessian.dense);
  }
  const FactoredHessian& factored = hessian.factored ? *hessian.factored : *factored_here;
  const auto n = static_cast<Eigen::Index>(gradient.size());
  const Eigen::Map<const Eigen::VectorXd> q(gradient.data(), n);

  // The minimiser without bounds or equality row solves H·z = −q. It feeds the peak and is also
  // the starting point of every active-set solve below.
  const Eigen::VectorXd unconstrained = -factored.cholesky.solve(q);
  // A finite gradient can still overflow in the solve when H is badly scaled.
  if (!unconstrained.allFinite()) {
    throw std::runtime_error("Unconstrained QP solution is not finite.");
  }
  // The peak is a running maximum across calls, so the caller has to initialise it: with 3 on
  // entry and unconstrained commands 1 and −5, it leaves as 5. Bounds and equality row play no
  // part in it.
  if (peak_unconstrained_command) {
    double peak = *peak_unconstrained_command;
    if (constraint.dense) {
      const std::vector<double> commands = MultiplyMatrixVector(
          *constraint.dense, std::vector<double>(unconstrained.data(), unconstrained.data() + n));
      for (double value : commands) {
        peak = std::max(peak, std::abs(value));
      }
    } else if (n > 0) {
      peak = std::max(peak, unconstrained.cwiseAbs().maxCoeff());
    }
    *peak_unconstrained_command = peak;
  }
  // The active-set code and the row builders read n entries from this row, so its length must be
  // settled before either runs.
  if (equality_row) {
    if (equality_row->size() != gradient.size()) {
      throw std::invalid_argument("QP equality row shape mismatch.");
    }
    if (!AllFinite(*equality_row)) {
      throw std::invalid_argument("QP equality row must contain only finite values.");
    }
  }

  const TrackingQpTerms terms{factored, q, constraint.dense, equality_row, lower, upper};
  const Eigen::Index commands = static_cast<Eigen::Index>(constraint.rows());
  // First tries with no bound held; if commands break their bounds, those are held at the side
  // they broke and the set is polished. With bounds ±1 and commands 0.5, 1.4 and −2, the first set
  // is free, upper, lower. An empty result means the held rows were dependent, the steps ran out
  // or the optimality check failed, and the conic solver takes over.
  if (std::optional<Eigen::VectorXd> point = OptimumFromFactor(terms, unconstrained)) {
    return std::vector<double>(point->data(), point->data() + n);
  }

  ConicQp qp = constraint.dense ? DenseConstraintLifted(factored, q, *constraint.dense, equality_row, lower, upper)
                                : IdentityBoundRows(factored, q, equality_row, lower, upper);
  // Must be read before qp.q is moved into the solver call. It is n for the identity and n + m for
  // a dense T.
  const Eigen::Index variables = qp.q.size();
  const Eigen::Index upper_bound_rows = qp.upper_bound_rows;
  const solver::ProgrammeSolve solve = solver::SolveProgramme(
      {std::move(qp.p), std::move(qp.q), std::move(qp.a), std::move(qp.b), std::move(qp.cones)},
      TrackingSettings(kkt_solver));
  const solver::Result& result = solve.result;
  const solver::SolveRefusal refusal = solver::CheckSolution(result, variables);
  // A point with a refused status is still worth polishing, since it only has to indicate which
  // bounds are active: PolishOnActiveSet returns nothing unless its own result meets the
  // optimality conditions.
  if (refusal == solver::SolveRefusal::kNone || refusal == solver::SolveRefusal::kStatus) {
    // The solver's point names the active set; the optimum on it is exact.
    if (result.solution.size() >= n && result.dual.size() >= upper_bound_rows + 2 * commands) {
      // A bound is held when its multiplier exceeds its slack: with upper = 1, a command of 0.999
      // and an upper multiplier of 0.3, the margin is 0.3 − 0.001 > 0, so the upper side is held.
      // The dual holds the upper rows from the offset on and the lower rows directly after them.
      const std::vector<BoundSide> active =
          ActiveSetOfSolverPoint(terms, result.solution.head(n), result.dual.segment(upper_bound_rows, commands),
                                 result.dual.segment(upper_bound_rows + commands, commands));
      if (std::optional<Eigen::VectorXd> polished = PolishOnActiveSet(terms, active, unconstrained)) {
        return std::vector<double>(polished->data(), polished->data() + n);
      }
    }
  }
  switch (refusal) {
    case solver::SolveRefusal::kStatus: {
      // Held to 1e-12, Clarabel gives up within a few iterations on windows
      // whose bounds lie orders of magnitude beyond the commands; such a
      // window is decided by the check, not by the status.
      const std::optional<Eigen::VectorXd> point =
          UncertifiedSolvePoint(terms, result, upper_bound_rows, unconstrained);
      if (!point) {
        throw std::runtime_error(FailureMessage(result));
      }
      return std::vector<double>(point->data(), point->data() + n);
    }
    case solver::SolveRefusal::kSolutionSize:
      throw std::runtime_error("Clarabel returned the wrong solution size.");
    case solver::SolveRefusal::kNonFinite:
      throw std::runtime_error("Clarabel returned a non-finite solution.");
    // The solver's point was accepted but polishing gave nothing, so that point is returned as it
    // is.
    case solver::SolveRefusal::kNone:
      break;
  }
  // Takes the first n entries only; for a dense T the remaining m are the lifted commands.
  return std::vector<double>(result.solution.data(), result.solution.data() + n);
}

// A view, not a copy: the vector must outlive it and must not be resized meanwhile.
Eigen::Map<const Eigen::VectorXd> Vector(const std::vector<double>& v) {
  return {v.data(), static_cast<Eigen::Index>(v.size())};
}

void CheckTargets(const std::vector<double>& targets, std::uint64_t horizon) {
  if (targets.size() != horizon) {
    throw std::invalid_argument("Window reference shape mismatch.");
  }
}

// Builds the gradient and pin row for one window and returns commands, not coefficients, in both
// branches. With a reduced basis, lifted_basis takes the place of forced_response, which is then
// not read. Only the linear part of the lam_u term is added here; H is passed on unchanged.
std::vector<double> WindowQp(const Matrix& forced_response, const ReducedInputBasis& basis, const Hessian& hessian,
                             const std::vector<double>& residual, const std::vector<double>& targets,
                             double* peak_unconstrained_command, bool pin_first_command, double lower, double upper,
                             solver::DirectSolveMethod kkt_solver) {
  if (basis.reduced) {
    const Matrix& lifted = basis.lifted_basis;
    if (residual.size() != lifted.rows) {
      throw std::invalid_argument("Reduced basis residual shape mismatch.");
    }
    CheckTargets(targets, lifted.rows);
    if (basis.basis.rows != lifted.rows || basis.basis.cols != lifted.cols) {
      throw std::invalid_argument("Reduced basis shape mismatch.");
    }
    // lam_u draws each command towards its target c:
    // ½·lam_u·‖B·z − c‖² adds −lam_u·Bᵀc (−lam_u·c without a basis) to the
    // linear term, and a constant that does not move the optimum.
    std::vector<double> gradient(lifted.cols, 0.0);
    // Maps the gradient's own storage, so writing to q fills the vector that Solve receives.
    Eigen::Map<Eigen::VectorXd> q(gradient.data(), static_cast<Eigen::Index>(lifted.cols));
    q = AsEigen(lifted).transpose() * Vector(residual);
    // With lam_u = 0.5, a basis column (1, 1) and targets (2, 4), this subtracts 0.5·6 = 3 from
    // that coefficient's entry.
    q -= basis.lam_u * (AsEigen(basis.basis).transpose() * Vector(targets));
    std::optional<std::vector<double>> first_row;
    // The first command is row 0 of the basis times z, so passing that row as the equality holds
    // the command at zero, whatever its target is.
    if (pin_first_command) {
      first_row.emplace(basis.basis.cols);
      for (std::uint64_t j = 0; j < basis.basis.cols; ++j) {
        (*first_row)[j] = basis.basis(0, j);
      }
    }
    // The basis itself serves as T, so the bounds apply to the commands and not to the
    // coefficients.
    const std::vector<double> coefficients =
        Solve(hessian, gradient, Constraint{&basis.basis, 0}, peak_unconstrained_command,
              first_row ? &*first_row : nullptr, lower, upper, kkt_solver);
    return MultiplyMatrixVector(basis.basis, coefficients);
  }
  if (residual.size() != forced_response.rows) {
    throw std::invalid_argument("Lifted residual shape mismatch.");
  }
  CheckTargets(targets, forced_response.rows);
  std::vector<double> gradient(forced_response.cols, 0.0);
  Eigen::Map<Eigen::VectorXd> q(gradient.data(), static_cast<Eigen::Index>(forced_response.cols));
  q = AsEigen(forced_response).transpose() * Vector(residual);
  // There is one target per response row but one variable per column, so only the overlap is
  // pulled. With 6 targets and 4 columns the last two targets go unused; with 4 targets and 6
  // columns the last two variables get no pull.
  const Eigen::Index pulled = std::min(q.size(), static_cast<Eigen::Index>(targets.size()));
  q.head(pulled) -= basis.lam_u * Vector(targets).head(pulled);
  std::optional<std::vector<double>> unit_row;
  if (pin_first_command) {
    // A row with a single non-zero entry is what UnitPinIndex recognises, which keeps the cheaper
    // elimination open to SolveOnActiveSet.
    unit_row.emplace(hessian.cols(), 0.0);
    // front() on an empty vector is undefined; Solve rejects the empty problem itself.
    if (!unit_row->empty()) {
      unit_row->front() = 1.0;
    }
  }
  return Solve(hessian, gradient, Constraint{nullptr, hessian.rows()}, peak_unconstrained_command,
               unit_row ? &*unit_row : nullptr, lower, upper, kkt_solver);
}

}  // namespace

// Produces the three forms of H used later: the dense matrix for refinement and elimination, the
// Cholesky factor for solves, and the sparse upper triangle for the conic solver.
FactoredHessian FactorHessian(const Matrix& hessian) {
  if (hessian.rows != hessian.cols) {
    throw std::invalid_argument("QP quadratic matrix must be square.");
  }
  FactoredHessian factored;
  factored.matrix = ToColumnMajorMatrix(hessian);
  const Eigen::MatrixXd& dense = factored.matrix;
  const Eigen::Index n = dense.rows();
  // The symmetry tolerance follows the largest magnitude met so far: 1e-12 while entries stay
  // below 1, 1e-9 once a 1000 has been seen. Both orders of each pair are visited, and the earlier
  // visit is the stricter one.
  double largest = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index j = 0; j < n; ++j) {
      const double value = dense(i, j);
      if (!std::isfinite(value)) {
        throw std::invalid_argument("Unconstrained QP Hessian must contain only finite values.");
      }
      largest = std::max(largest, std::abs(value));
      // A NaN in the mirrored entry makes this comparison false; it is rejected when the scan
      // reaches that entry itself.
      if (std::abs(value - dense(j, i)) > 1e-12 * std::max(1.0, largest)) {
        throw std::invalid_argument("Unconstrained QP Hessian must be symmetric.");
      }
    }
  }
  // The factorisation reads only the lower triangle while the conic solver gets the upper one, so
  // without the symmetry check the two paths could solve different problems.
  factored.cholesky.compute(dense);
  if (factored.cholesky.info() != Eigen::Success) {
    throw std::invalid_argument("Unconstrained QP Hessian must be positive definite.");
  }
  Eigen::VectorXi per_column(n);
  for (Eigen::Index j = 0; j < n; ++j) {
    // Counts the non-zeros down to and including the diagonal: a third column starting 4, 0, 1
    // needs room for two.
    per_column[j] = static_cast<int>((dense.col(j).head(j + 1).array() != 0.0).count());
  }
  factored.upper_triangle.resize(n, n);
  factored.upper_triangle.reserve(per_column);
  for (Eigen::Index j = 0; j < n; ++j) {
    for (Eigen::Index i = 0; i <= j; ++i) {
      if (dense(i, j) != 0.0) {
        factored.upper_triangle.insert(i, j) = dense(i, j);
      }
    }
  }
  factored.upper_triangle.makeCompressed();
  return factored;
}

// Checks and factors the raw matrix on each call; for repeated solves with the same H, the
// overload taking a FactoredHessian avoids that cost.
std::vector<double> SolveTrackingQp(const Matrix& hessian, const std::vector<double>& gradient,
                                    const Matrix& constraint, double* peak_unconstrained_command,
                                    const std::vector<double>* equality_row, double lower, double upper) {
  return Solve(Hessian{&hessian, nullptr}, gradient, Constraint{&constraint, 0}, peak_unconstrained_command,
               equality_row, lower, upper, ToBridge(TrackingKktSolver::kFaer));
}

std::vector<double> SolveTrackingQp(const FactoredHessian& hessian, const std::vector<double>& gradient,
                                    const Matrix& constraint, double* peak_unconstrained_command,
                                    const std::vector<double>* equality_row, double lower, double upper,
                                    TrackingKktSolver kkt_solver) {
  return Solve(Hessian{nullptr, &hessian}, gradient, Constraint{&constraint, 0}, peak_unconstrained_command,
               equality_row, lower, upper, ToBridge(kkt_solver));
}

std::vector<double> SolveWindowQp(const Matrix& forced_response, const ReducedInputBasis& basis,
                                  const std::vector<double>& residual, const std::vector<double>& targets,
                                  double* peak_unconstrained_command, bool pin_first_command, double lower,
                                  double upper) {
  return WindowQp(forced_response, basis, Hessian{&basis.hessian, nullptr}, residual, targets,
                  peak_unconstrained_command, pin_first_command, lower, upper, ToBridge(TrackingKktSolver::kFaer));
}

// The factor must belong to the same basis, since basis.hessian is not read on this path.
std::vector<double> SolveWindowQp(const Matrix& forced_response, const ReducedInputBasis& basis,
                                  const FactoredHessian& hessian, const std::vector<double>& residual,
                                  const std::vector<double>& targets, double* peak_unconstrained_command,
                                  bool pin_first_command, double lower, double upper, TrackingKktSolver kkt_solver) {
  return WindowQp(forced_response, basis, Hessian{nullptr, &hessian}, residual, targets,
                  peak_unconstrained_command, pin_first_command, lower, upper, ToBridge(kkt_solver));
}

}  // namespace vantrel::joint_tracker::detail
