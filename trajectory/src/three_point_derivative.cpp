/*
 * Differentiates each column by fitting a parabola through three neighbouring samples and taking
 * its slope, with separate cases for one and two samples.
 */
#include "three_point_derivative.h"

namespace vantrel::util::timing::detail {

native::RowMajorMatrixXd ThreePointDerivative(const native::RowMajorMatrixXd& x, const Eigen::VectorXd& t) {
  const Eigen::Index n = x.rows();
  native::RowMajorMatrixXd d(n, x.cols());
  if (n == 1) {
    d.setZero();
    return d;
  }
  if (n == 2) {
    d.row(0) = (x.row(1) - x.row(0)) / (t[1] - t[0]);
    d.row(1) = d.row(0);
    return d;
  }
  {
    const double a = t[1] - t[0];
    const double b = t[2] - t[1];
    // Slope at the first of the three points; unit spacing gives the weights -1.5, 2 and -0.5.
    d.row(0) = -(2.0 * a + b) / (a * (a + b)) * x.row(0) + (a + b) / (a * b) * x.row(1) -
               a / (b * (a + b)) * x.row(2);
  }
  for (Eigen::Index k = 1; k + 1 < n; ++k) {
    const double a = t[k] - t[k - 1];
    const double b = t[k + 1] - t[k];
    // The nearer neighbour weighs more: gaps of 1 and 2 give -2/3, 1/2 and 1/6, which sum to zero
    // as a constant signal requires.
    d.row(k) = -b / (a * (a + b)) * x.row(k - 1) + (b - a) / (a * b) * x.row(k) + a / (b * (a + b)) * x.row(k + 1);
  }
  {
    const double a = t[n - 2] - t[n - 3];
    const double b = t[n - 1] - t[n - 2];
    d.row(n - 1) = b / (a * (a + b)) * x.row(n - 3) - (a + b) / (a * b) * x.row(n - 2) +
                   (2.0 * b + a) / (b * (a + b)) * x.row(n - 1);
  }
  return d;
}

}  // namespace vantrel::util::timing::detail
