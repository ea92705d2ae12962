/*
 * Interpolates matrix rows linearly in time, holding the end rows outside the knots. Each query is
 * sorted through the special cases first, so the knot search sees only finite times strictly
 * inside the range.
 */
#include "linear_interpolation.h"

#include <cmath>
#include <limits>

#include "knot_search.h"

namespace vantrel::util::timing::detail {

native::RowMajorMatrixXd InterpolateRowsLinear(const Eigen::VectorXd& query_times, const Eigen::VectorXd& knot_times,
                                               const native::RowMajorMatrixXd& values) {
  const Eigen::Index knots = knot_times.size();
  native::RowMajorMatrixXd out(query_times.size(), values.cols());
  const double* first = knot_times.data();
  const double* last = first + knots;
  Eigen::Index hint = 0;
  for (Eigen::Index q = 0; q < query_times.size(); ++q) {
    const double d = query_times[q];
    if (knots == 1) {
      out.row(q) = values.row(0);
    } else if (!std::isfinite(d)) {
      out.row(q).setConstant(std::numeric_limits<double>::quiet_NaN());
    } else if (d <= first[0]) {
      out.row(q) = values.row(0);
    } else if (d >= last[-1]) {
      out.row(q) = values.row(knots - 1);
    } else {
      // Here k lies between 1 and knots - 1, so both neighbours exist. With knots at 2 and 4, a
      // query at 2.5 gives a = 0.25 and takes a quarter of the later row.
      const Eigen::Index k = UpperBoundFrom(first, knots, d, hint);
      hint = k;
      const double a = (d - knot_times[k - 1]) / (knot_times[k] - knot_times[k - 1]);
      out.row(q) = values.row(k) * a + values.row(k - 1) * (1.0 - a);
    }
  }
  return out;
}

}  // namespace vantrel::util::timing::detail
