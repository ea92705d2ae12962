/*
 * Provides the small dense products used to step a state-space model, and converts between the
 * row-major Matrix and Eigen's column-major MatrixXd.
 */
#include "vantrel/joint_tracker/detail/matrix_operations.h"

#include <stdexcept>

namespace vantrel::joint_tracker::detail {

std::vector<double> MultiplyMatrixVector(const Matrix& m, const std::vector<double>& x) {
  if (x.size() != m.cols) {
    throw std::invalid_argument("Matrix-vector multiplication shape mismatch.");
  }
  std::vector<double> y(m.rows, 0.0);
  for (std::uint64_t i = 0; i < m.rows; ++i) {
    // Rows are stored one after another, so with 3 columns row 1 starts at element 3.
    const double* row = m.data.data() + i * m.cols;
    double sum = 0.0;
    for (std::uint64_t j = 0; j < m.cols; ++j) {
      sum += row[j] * x[j];
    }
    y[i] = sum;
  }
  return y;
}

// Computes A·state + B·input for a single input: only column 0 of B is read, and B needs a row for
// each row of A.
std::vector<double> StepStateSpaceModel(const StateSpaceModel& model, const std::vector<double>& state, double input) {
  std::vector<double> next = MultiplyMatrixVector(model.A, state);
  for (std::uint64_t i = 0; i < next.size(); ++i) {
    next[i] += model.B(i, 0) * input;
  }
  return next;
}

Eigen::MatrixXd ToColumnMajorMatrix(const Matrix& m) { return AsEigen(m); }

Matrix FromColumnMajorMatrix(const Eigen::MatrixXd& m) {
  Matrix result(static_cast<std::uint64_t>(m.rows()), static_cast<std::uint64_t>(m.cols()));
  // The map writes straight into result's storage, and the assignment reorders the elements to
  // row-major.
  Eigen::Map<RowMajorMatrixXd>(result.data.data(), m.rows(), m.cols()) = m;
  return result;
}

}  // namespace vantrel::joint_tracker::detail
