#pragma once

#include <Eigen/Core>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::util::timing::detail {

/// The time derivative of a sampled signal X [N, C] at its own samples:
/// zeros for one sample, the difference quotient for two, and from three on
/// the second-order three-point rules on the non-uniform grid (central inside,
/// one-sided at both ends), which differentiate quadratics exactly.
/// `time` must hold N strictly increasing values.
native::RowMajorMatrixXd ThreePointDerivative(const native::RowMajorMatrixXd& signal, const Eigen::VectorXd& time);

}  // namespace vantrel::util::timing::detail
