/*
 * Joins per-window matrices and time vectors into one piece and copies row or entry ranges back
 * out. The results own their data, so they stay valid after the inputs are gone.
 */
#include "window_rows.h"

#include "vantrel/native/error_types.h"

namespace vantrel::control::shaper::detail {

native::RowMajorMatrixXd StackWindowRows(const std::vector<native::RowMajorMatrixXd>& parts, Eigen::Index columns) {
  Eigen::Index rows = 0;
  for (const auto& part : parts) {
    if (part.cols() != columns) {
      throw native::InvalidArgumentError("window branch matrices must have one column count.");
    }
    rows += part.rows();
  }
  // Allocated without initial values; the second loop fills every row, since the parts' rows add
  // up to this size. Parts of 3 and 2 rows land at rows 0 to 2 and 3 to 4.
  native::RowMajorMatrixXd stacked(rows, columns);
  Eigen::Index row = 0;
  for (const auto& part : parts) {
    stacked.middleRows(row, part.rows()) = part;
    row += part.rows();
  }
  return stacked;
}

Eigen::VectorXd ConcatenateWindowTimes(const std::vector<Eigen::VectorXd>& parts) {
  Eigen::Index size = 0;
  for (const auto& part : parts) size += part.size();
  Eigen::VectorXd joined(size);
  Eigen::Index entry = 0;
  for (const auto& part : parts) {
    joined.segment(entry, part.size()) = part;
    entry += part.size();
  }
  return joined;
}

native::RowMajorMatrixXd RowRange(const native::RowMajorMatrixXd& values, std::size_t first, std::size_t last) {
  // Equal bounds give a matrix of 0 rows.
  return values.middleRows(static_cast<Eigen::Index>(first), static_cast<Eigen::Index>(last - first));
}

Eigen::VectorXd VectorRange(const Eigen::VectorXd& values, std::size_t first, std::size_t last) {
  return values.segment(static_cast<Eigen::Index>(first), static_cast<Eigen::Index>(last - first));
}

}  // namespace vantrel::control::shaper::detail
