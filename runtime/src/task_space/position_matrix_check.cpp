/*
 * Guards the task-space routines that read position rows: one combined test refuses bad input, so
 * callers may index row 0 and three columns.
 */
#include "position_matrix_check.h"

#include "vantrel/native/error_types.h"

namespace vantrel::control::runtime {

void ValidatePositionMatrix(const native::RowMajorMatrixXd& positions, const std::string& name) {
  if (positions.rows() < 1 || positions.cols() != 3 || !positions.allFinite()) {
    throw native::InvalidArgumentError(name + " must be a nonempty finite matrix shaped (N, 3)", name);
  }
}

}  // namespace vantrel::control::runtime
