/*
 * Packs one modal matrix per sample into flat arrays, storing a run of equal consecutive matrices
 * once. from() reserves room for the case where no sample repeats and feeds the samples in order
 * to append(), which either lengthens the last run or starts a new one. offsets_, rows_, cols_ and
 * ends_ gain one entry per run, while values_ holds the matrices column by column.
 */
#include "control/modal_schedule.h"

namespace control {

ModalSchedule ModalSchedule::from(const std::vector<Eigen::MatrixXd>& per_sample) {
  ModalSchedule schedule;
  schedule.reserve(per_sample.size(), per_sample.empty() ? 0 : static_cast<std::size_t>(per_sample.front().size()));
  for (const Eigen::MatrixXd& matrix : per_sample) {
    schedule.append(matrix);
  }
  return schedule;
}

void ModalSchedule::reserve(std::size_t samples, std::size_t values_per_matrix) {
  values_.reserve(samples * values_per_matrix);
  offsets_.reserve(samples);
  rows_.reserve(samples);
  cols_.reserve(samples);
  ends_.reserve(samples);
}

namespace {

// Element-wise == (a NaN equals nothing) of a stored column-major matrix and
// a strided one.
bool SameValues(const double* stored, const double* values, Eigen::Index rows, Eigen::Index cols,
                Eigen::Index row_stride, Eigen::Index col_stride) {
  bool equal = true;
  if (row_stride == 1 && col_stride == rows) {
    for (Eigen::Index k = 0; k < rows * cols; ++k) {
      equal = equal && stored[k] == values[k];
    }
    return equal;
  }
  for (Eigen::Index c = 0; c < cols; ++c) {
    for (Eigen::Index r = 0; r < rows; ++r) {
      equal = equal && stored[c * rows + r] == values[r * row_stride + c * col_stride];
    }
  }
  return equal;
}

}  // namespace

void ModalSchedule::append(const double* values, Eigen::Index rows, Eigen::Index cols, Eigen::Index row_stride,
                           Eigen::Index col_stride) {
  // The comparison is with the last run alone, so samples A, B, A are stored as three runs.
  if (!ends_.empty() && rows == rows_.back() && cols == cols_.back() &&
      SameValues(values_.data() + offsets_.back(), values, rows, cols, row_stride, col_stride)) {
    ++ends_.back();
    return;
  }
  // Taken before the values go in, so it marks where this matrix starts: after one stored 2x2
  // matrix the next begins at 4.
  offsets_.push_back(values_.size());
  for (Eigen::Index c = 0; c < cols; ++c) {
    for (Eigen::Index r = 0; r < rows; ++r) {
      values_.push_back(values[r * row_stride + c * col_stride]);
    }
  }
  rows_.push_back(rows);
  cols_.push_back(cols);
  ends_.push_back(sample_count() + 1);
}

}  // namespace control
