#pragma once

// Dense-matrix helpers of the solver tests: sparse inputs written out densely,
// and the optimum of an equality-constrained QP from its KKT system, the
// independent answer several tests hold the conic solver to.

#include <Eigen/Dense>

#include "vantrel/native/solver/sparse_matrix.h"

namespace vantrel::testing {

/// `dense` in the solver's compressed storage, exact zeros left out.
inline native::solver::SparseMatrix SparseFromDense(const Eigen::MatrixXd& dense) {
  native::solver::SparseMatrix sparse = dense.sparseView();
  sparse.makeCompressed();
  return sparse;
}

/// The minimiser of ½·xᵀHx + gᵀx subject to E·x = e, from the KKT system
/// [H Eᵀ; E 0]·[x; λ] = [−g; e] solved by full-pivoting LU.
inline Eigen::VectorXd SolveEqualityQpByKkt(const Eigen::MatrixXd& H, const Eigen::VectorXd& g,
                                            const Eigen::MatrixXd& E, const Eigen::VectorXd& e) {
  const Eigen::Index n = H.rows();
  const Eigen::Index m = E.rows();
  Eigen::MatrixXd K = Eigen::MatrixXd::Zero(n + m, n + m);
  K.topLeftCorner(n, n) = H;
  K.topRightCorner(n, m) = E.transpose();
  K.bottomLeftCorner(m, n) = E;
  Eigen::VectorXd rhs(n + m);
  rhs << -g, e;
  return K.fullPivLu().solve(rhs).head(n);
}

}  // namespace vantrel::testing
