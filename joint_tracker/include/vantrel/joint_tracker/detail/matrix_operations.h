#pragma once

// Small numeric helpers the optimisers share.

#include <Eigen/Core>
#include <vector>

#include "vantrel/joint_tracker/detail/matrix.h"

namespace vantrel::joint_tracker::detail {

/// y = m · x, one element per row of m.
/// @throws std::invalid_argument "Matrix-vector multiplication shape
///   mismatch." when x's length differs from m's column count.
std::vector<double> MultiplyMatrixVector(const Matrix& m, const std::vector<double>& x);

/// The next state A·x + B·u of a discrete single-input model.
/// @throws the error of MultiplyMatrixVector when x does not match A;
///   std::out_of_range when B has fewer rows than A.
std::vector<double> StepStateSpaceModel(const StateSpaceModel& model, const std::vector<double>& state, double input);

/// The tracker's row-major storage of a matrix.
using RowMajorMatrixXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

/// `m` seen by the linear-algebra library without a copy; valid while `m`
/// lives and keeps its size.
inline Eigen::Map<const RowMajorMatrixXd> AsEigen(const Matrix& m) {
  return {m.data.data(), static_cast<Eigen::Index>(m.rows), static_cast<Eigen::Index>(m.cols)};
}

/// The same matrix in the linear-algebra library's column-major storage.
Eigen::MatrixXd ToColumnMajorMatrix(const Matrix& m);

/// The column-major matrix back in the tracker's row-major storage.
Matrix FromColumnMajorMatrix(const Eigen::MatrixXd& m);

}  // namespace vantrel::joint_tracker::detail
