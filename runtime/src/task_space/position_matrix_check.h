#pragma once

#include <string>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::runtime {

/// Refuses a position matrix that is empty, not N × 3 or not finite.
///
/// @throws native::InvalidArgumentError "<name> must be a nonempty finite
///   matrix shaped (N, 3)" with field `name`.
void ValidatePositionMatrix(const native::RowMajorMatrixXd& positions, const std::string& name);

}  // namespace vantrel::control::runtime
