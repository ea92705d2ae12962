#pragma once

#include <Eigen/Core>
#include <cstdint>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::runtime {

/// Vibration modes of one axis: one row per mode, column 0 the natural
/// frequency in rad/s, column 1 the damping ratio (strictly between 0 and 1).
/// The column count is not fixed by the type so that a wrongly shaped matrix
/// from a caller reaches the validation and is refused there with its name.
using ModalParameterMatrix = native::RowMajorMatrixXd;

/// Dense column vector of signed 64-bit sample counts.
using SampleCountVector = Eigen::Matrix<std::int64_t, Eigen::Dynamic, 1>;

}  // namespace vantrel::control::runtime
