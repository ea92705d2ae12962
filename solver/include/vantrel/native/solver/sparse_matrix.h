#pragma once

#include <Eigen/SparseCore>

namespace vantrel::native::solver {

/// Compressed-column double matrix with 32-bit signed indices, the storage
/// every quadratic programme of the system is assembled in.
using SparseMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;

}  // namespace vantrel::native::solver
