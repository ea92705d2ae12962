#include "cubic_spline.h"

#include <algorithm>

#include "knot_search.h"
#include "vantrel/native/error_types.h"

namespace vantrel::util::timing::detail {
namespace {

using Matrix = native::RowMajorMatrixXd;

// Second derivatives M [W, J] at the knots, from the standard interior rows
//
//   h[k-1]·M[k-1] + 2·(h[k-1] + h[k])·M[k] + h[k]·M[k+1] = 6·(s[k] − s[k-1]),
//
// s[k] being the slope of segment k, closed by the not-a-knot end rows
//
//   −h[1]·M[0] + (h[0] + h[1])·M[1] − h[0]·M[2] = 0   (and its mirror at the end).
//
// Each end row gives M[0] (M[W-1]) as a combination of its two neighbours;
// substituting it into row 1 (row W-2) leaves a tridiagonal system in
// M[1 .. W-2] that is strictly diagonally dominant by rows: the first row's
// diagonal is (h0 + h1)(h0 + 2·h1)/h1 against an off-diagonal of
// |h1 − h0|(h0 + h1)/h1. Elimination without pivoting is therefore stable,
// and the whole solve is one forward and one backward sweep.
Matrix NotAKnotSecondDerivatives(const Eigen::VectorXd& x, const Matrix& y) {
  const Eigen::Index w = x.size();
  const Eigen::Index joints = y.cols();
  Matrix m = Matrix::Zero(w, joints);
  if (w == 2) return m;  // the straight line

  auto h = [&x](Eigen::Index i) { return x[i + 1] - x[i]; };

  if (w == 3) {
    // M0 = M1 = M2: the single parabola through the three points.
    const Eigen::RowVectorXd curvature_jump = 6.0 * ((y.row(2) - y.row(1)) / h(1) - (y.row(1) - y.row(0)) / h(0));
    m.row(1) = curvature_jump / (3.0 * (h(0) + h(1)));
    m.row(0) = m.row(1);
    m.row(2) = m.row(1);
    return m;
  }

  // Reduced unknowns are M[1 .. W-2]; row k of the reduced system reads
  // sub·M[k-1] + diag·M[k] + sup·M[k+1] = 6·(s[k] − s[k-1]). Forward sweep:
  // m.row(k) holds the eliminated right-hand side and upper[k] the
  // eliminated super-diagonal.
  Eigen::VectorXd upper(w);
  Eigen::RowVectorXd previous_slope = (y.row(1) - y.row(0)) / h(0);
  Eigen::RowVectorXd next_slope(joints);
  for (Eigen::Index k = 1; k <= w - 2; ++k) {
    const double a = h(k - 1);
    const double b = h(k);
    double sub = a;
    double diag = 2.0 * (a + b);
    double sup = b;
    if (k == 1) {  // M[0] = ((h0 + h1)·M[1] − h0·M[2]) / h1
      diag += a * (a + b) / b;
      sup -= a * a / b;
      sub = 0.0;
    }
    if (k == w - 2) {  // M[W-1] = ((a + b)·M[W-2] − b·M[W-3]) / a
      diag += b * (a + b) / a;
      sub -= b * b / a;
    }
    next_slope = (y.row(k + 1) - y.row(k)) / b;
    const double pivot = k == 1 ? diag : diag - sub * upper[k - 1];
    upper[k] = sup / pivot;
    if (k == 1) {
      m.row(k) = 6.0 * (next_slope - previous_slope) / pivot;
    } else {
      m.row(k) = (6.0 * (next_slope - previous_slope) - sub * m.row(k - 1)) / pivot;
    }
    previous_slope.swap(next_slope);
  }
  for (Eigen::Index k = w - 3; k >= 1; --k) m.row(k) -= upper[k] * m.row(k + 1);

  m.row(0) = ((h(0) + h(1)) * m.row(1) - h(0) * m.row(2)) / h(1);
  const double a = h(w - 3);
  const double b = h(w - 2);
  m.row(w - 1) = ((a + b) * m.row(w - 2) - b * m.row(w - 3)) / a;
  return m;
}

}  // namespace

CubicSpline BuildNotAKnotCubicSpline(const Eigen::VectorXd& knots, const Matrix& values) {
  const Eigen::Index w = knots.size();
  if (w < 2) throw native::InvalidArgumentError("`x` must contain at least 2 elements.");
  const Matrix m = NotAKnotSecondDerivatives(knots, values);
  if (!m.allFinite()) {
    throw native::InvalidArgumentError("Cubic-spline construction produced non-finite coefficients.");
  }
  const Eigen::Index joints = values.cols();
  CubicSpline spline{Matrix(w - 1, joints), Matrix(w - 1, joints), Matrix(w - 1, joints)};
  for (Eigen::Index i = 0; i + 1 < w; ++i) {
    const double h = knots[i + 1] - knots[i];
    spline.c1.row(i) = (values.row(i + 1) - values.row(i)) / h - h * (2.0 * m.row(i) + m.row(i + 1)) / 6.0;
    spline.c2.row(i) = m.row(i) / 2.0;
    spline.c3.row(i) = (m.row(i + 1) - m.row(i)) / (6.0 * h);
  }
  return spline;
}

CubicSplineSamples EvaluateCubicSpline(const Eigen::VectorXd& knots, const Matrix& values, const CubicSpline& spline,
                                       const Eigen::VectorXd& query_times) {
  const Eigen::Index segments = spline.c1.rows();
  const Eigen::Index joints = spline.c1.cols();
  const Eigen::Index queries = query_times.size();
  CubicSplineSamples out{Matrix(queries, joints), Matrix(queries, joints), Matrix(queries, joints)};
  const double* first = knots.data();
  const Eigen::Index knot_count = knots.size();
  const double* last = first + knot_count;
  Eigen::Index hint = 0;
  for (Eigen::Index q = 0; q < queries; ++q) {
    const double x = query_times[q];
    Eigen::Index i;
    if (x >= last[-1]) {
      i = segments - 1;
    } else if (x <= first[0]) {
      i = 0;
    } else {
      hint = UpperBoundFrom(first, knot_count, x, hint);
      i = hint - 1;
    }
    // A NaN query falls through every comparison; keep it on a real segment.
    i = std::clamp<Eigen::Index>(i, 0, segments - 1);
    const double d = x - first[i];
    out.values.row(q) = ((spline.c3.row(i) * d + spline.c2.row(i)) * d + spline.c1.row(i)) * d + values.row(i);
    out.first.row(q) = 2.0 * spline.c2.row(i) * d + spline.c1.row(i) + 3.0 * spline.c3.row(i) * (d * d);
    out.second.row(q) = 2.0 * spline.c2.row(i) + 6.0 * spline.c3.row(i) * d;
  }
  return out;
}

}  // namespace vantrel::util::timing::detail
