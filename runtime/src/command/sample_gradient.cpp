/*
 * Differentiates evenly spaced rows column by column, with one-sided differences at the ends;
 * fewer than two rows give zeros.
 */
#include "vantrel/control/shaper/sample_gradient.h"

namespace vantrel::control::shaper {

native::RowMajorMatrixXd SampleGradient(const native::RowMajorMatrixXd& values, double dt) {
  const Eigen::Index n = values.rows();
  native::RowMajorMatrixXd gradient = native::RowMajorMatrixXd::Zero(n, values.cols());
  if (n <= 1) return gradient;
  if (n == 2) {
    gradient.row(0) = (values.row(1) - values.row(0)) / dt;
    gradient.row(1) = gradient.row(0);
    return gradient;
  }
  gradient.row(0) = (values.row(1) - values.row(0)) / dt;
  // Central differences: 0, 1, 4 with dt = 1 gives (4 − 0) / 2 = 2 here, between end values of 1
  // and 3.
  gradient.middleRows(1, n - 2) = (values.bottomRows(n - 2) - values.topRows(n - 2)) / (2.0 * dt);
  gradient.row(n - 1) = (values.row(n - 1) - values.row(n - 2)) / dt;
  return gradient;
}

}  // namespace vantrel::control::shaper
