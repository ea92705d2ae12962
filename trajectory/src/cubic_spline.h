#pragma once

#include <Eigen/Core>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::util::timing::detail {

/// The coefficients of a piecewise cubic through W knots (knots[i],
/// values.row(i)) of J joints. On segment i (from knot i to knot i+1) and for
/// d = x − knots[i] it is ((c3·d + c2)·d + c1)·d + values.row(i): the knots
/// and the constant coefficients are the data it interpolates, which the
/// caller keeps, so a long trajectory is not held twice.
struct CubicSpline {
  native::RowMajorMatrixXd c1;  ///< [W-1, J] linear coefficients
  native::RowMajorMatrixXd c2;  ///< [W-1, J] quadratic coefficients
  native::RowMajorMatrixXd c3;  ///< [W-1, J] cubic coefficients
};

/// The interpolating cubic spline through (knots[i], values.row(i)): the
/// straight line for two knots, the single parabola for three, and the
/// not-a-knot spline (third derivative continuous at the second and the
/// second-to-last knot) from four on.
///
/// Time and memory are O(W·J): the second-derivative system is tridiagonal
/// apart from the two not-a-knot rows, which are folded into their
/// neighbours before a single elimination sweep.
///
/// @throws native::InvalidArgumentError "`x` must contain at least 2
///   elements." for fewer than two knots, "Cubic-spline construction produced
///   non-finite coefficients." when the knot spacing or the values overflow
///   the solve.
CubicSpline BuildNotAKnotCubicSpline(const Eigen::VectorXd& knots, const native::RowMajorMatrixXd& values);

/// The spline and its first two derivatives at each query time.
struct CubicSplineSamples {
  native::RowMajorMatrixXd values;  ///< [Q, J]
  native::RowMajorMatrixXd first;   ///< [Q, J] first derivative
  native::RowMajorMatrixXd second;  ///< [Q, J] second derivative
};

/// Evaluates the spline built from `knots` and `values` at each query: the
/// segment is searched from the previous query's, which makes an ascending
/// grid cost linear time; queries before the first or after the last knot
/// extrapolate the end polynomials.
CubicSplineSamples EvaluateCubicSpline(const Eigen::VectorXd& knots, const native::RowMajorMatrixXd& values,
                                       const CubicSpline& spline, const Eigen::VectorXd& query_times);

}  // namespace vantrel::util::timing::detail
