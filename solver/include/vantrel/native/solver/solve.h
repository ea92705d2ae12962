#pragma once

#include <vector>

#include "vantrel/native/solver/cone.h"
#include "vantrel/native/solver/result.h"
#include "vantrel/native/solver/settings.h"
#include "vantrel/native/solver/solver_cache.h"
#include "vantrel/native/solver/sparse_matrix.h"

namespace vantrel::native::solver {

/// The checks `Solve` makes of its inputs before the cache is touched, in
/// its order and with its messages (listed on `Solve` below), for a caller that must
/// refuse a programme before it hands any part of it to the solver.
/// @throws std::invalid_argument as `Solve` does.
void ValidateProblem(const SparseMatrix& P, const Eigen::VectorXd& q, const SparseMatrix& A,
                     const Eigen::VectorXd& b, const std::vector<Cone>& cones);

/// Solves the convex quadratic programme
///
///   minimise ½·xᵀPx + qᵀx  subject to  A x + s = b,  s in K,
///
/// with P the upper triangle of a symmetric positive semidefinite n × n
/// matrix, A an m × n matrix and K the product of `cones` in row order.
///
/// Reuses the cache's solver when n, m, the column starts and row indices of
/// P and A, the cones and every settings field are unchanged, replacing only
/// the numbers; otherwise builds a new solver. Inputs are taken by value:
/// move them in.
///
/// @throws std::invalid_argument, checked in this order and before the cache
///   is touched: "quadratic dimensions must match the linear objective",
///   "constraint dimensions must match the objective and bound",
///   "quadratic matrix must be upper triangular", "cone dimensions must be
///   positive", "cone dimensions must sum to the constraint row count",
///   "objective matrix/vector must contain finite values", "constraint
///   matrix/vector must contain finite values"; while rebuilding, "sparse
///   indexes must be nonnegative".
/// @throws std::runtime_error "Clarabel failed to construct the solver" (the
///   cache is left empty) or "Clarabel returned an unknown solver status".
Result Solve(SolverCache& cache, SparseMatrix P, Eigen::VectorXd q, SparseMatrix A, Eigen::VectorXd b,
             std::vector<Cone> cones, const Settings& settings = Settings{});

/// The same solve with a private cache that lives for this call only: every
/// call builds and frees a solver and reports `cache_hit` false. Reentrant.
Result Solve(SparseMatrix P, Eigen::VectorXd q, SparseMatrix A, Eigen::VectorXd b, std::vector<Cone> cones,
             const Settings& settings = Settings{});

}  // namespace vantrel::native::solver
