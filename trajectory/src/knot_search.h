#pragma once

#include <Eigen/Core>
#include <algorithm>

namespace vantrel::util::timing::detail {

/// The index of the first of `count` ascending knots that is greater than
/// `x` (std::upper_bound), searched outward from `hint`, the answer for the
/// previous query. Queries on a time grid ascend, so each search moves a few
/// knots from the last one and a whole grid costs time linear in its length
/// instead of a full binary search per point; any other order is still
/// answered exactly.
inline Eigen::Index UpperBoundFrom(const double* knots, Eigen::Index count, double x, Eigen::Index hint) {
  hint = std::clamp<Eigen::Index>(hint, 0, count);
  if (hint > 0 && !(knots[hint - 1] <= x)) return std::upper_bound(knots, knots + hint, x) - knots;
  // knots[hint - 1] <= x: gallop forward to bracket the answer, then bisect.
  Eigen::Index low = hint;
  Eigen::Index step = 1;
  while (low + step <= count && knots[low + step - 1] <= x) {
    low += step;
    step *= 2;
  }
  const Eigen::Index high = std::min(low + step, count);
  return std::upper_bound(knots + low, knots + high, x) - knots;
}

}  // namespace vantrel::util::timing::detail
