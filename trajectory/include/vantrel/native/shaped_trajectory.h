#pragma once

#include <Eigen/Core>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::native {

/// A shaped result as it travels between the shaping stages: positions,
/// velocities and accelerations [N, J] and N sample times in seconds.
///
/// A plain record that enforces nothing; a consistent value has the same N in
/// all four fields and the same J in the three matrices.
struct ShapedTrajectory {
  RowMajorMatrixXd positions;
  RowMajorMatrixXd velocities;
  RowMajorMatrixXd accelerations;
  Eigen::VectorXd time;
};

}  // namespace vantrel::native
