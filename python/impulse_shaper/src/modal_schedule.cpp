#include "control/modal_schedule.h"

namespace control {

ModalSchedule ModalSchedule::from(const std::vector<Eigen::MatrixXd>& per_sample) {
  ModalSchedule schedule;
  for (const Eigen::MatrixXd& matrix : per_sample) {
    schedule.append(matrix);
  }
  return schedule;
}

void ModalSchedule::append(const double* values, Eigen::Index rows, Eigen::Index cols, Eigen::Index row_stride,
                           Eigen::Index col_stride) {
  if (!ends_.empty() && rows == rows_.back() && cols == cols_.back()) {
    const double* last = values_.data() + offsets_.back();
    bool equal = true;
    for (Eigen::Index c = 0; c < cols && equal; ++c) {
      for (Eigen::Index r = 0; r < rows; ++r) {
        if (!(last[c * rows + r] == values[r * row_stride + c * col_stride])) {
          equal = false;
          break;
        }
      }
    }
    if (equal) {
      ++ends_.back();
      return;
    }
  }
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
