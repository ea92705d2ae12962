#pragma once

#include <Eigen/Core>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::util::timing::detail {

/// Row q of the result interpolates `values` [W, J] linearly in time at
/// `query_times[q]`, between the knots `knot_times` (W strictly increasing
/// times). Queries at or before the first knot take row 0, at or after the
/// last knot row W-1 (no extrapolation); a single knot answers every query
/// with its row; a non-finite query gives a row of quiet NaN.
native::RowMajorMatrixXd InterpolateRowsLinear(const Eigen::VectorXd& query_times, const Eigen::VectorXd& knot_times,
                                               const native::RowMajorMatrixXd& values);

}  // namespace vantrel::util::timing::detail
