#pragma once

// Stitching and cutting of window rows for the windowing service: the
// shaped windows of a stream are stacked into one branch, and branches and
// commands are cut back into windows. Row-major matrices hold one row per
// sample. Pure functions: any thread.

#include <Eigen/Core>
#include <cstddef>
#include <vector>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::shaper::detail {

/// The rows of `parts`, stacked in list order; 0 rows of `columns` columns
/// for an empty list. Every part is checked before anything is copied.
/// @throws native::InvalidArgumentError "window branch matrices must have
///   one column count." (no field) for a part of another column count.
native::RowMajorMatrixXd StackWindowRows(const std::vector<native::RowMajorMatrixXd>& parts, Eigen::Index columns);

/// The entries of `parts` one after another, in list order.
Eigen::VectorXd ConcatenateWindowTimes(const std::vector<Eigen::VectorXd>& parts);

/// A copy of rows [first, last) of `values`, its column count kept. Callers
/// keep first <= last <= rows.
native::RowMajorMatrixXd RowRange(const native::RowMajorMatrixXd& values, std::size_t first, std::size_t last);

/// A copy of entries [first, last) of `values`. Callers keep first <= last
/// <= size.
Eigen::VectorXd VectorRange(const Eigen::VectorXd& values, std::size_t first, std::size_t last);

}  // namespace vantrel::control::shaper::detail
