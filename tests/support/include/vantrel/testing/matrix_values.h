/*
 * Builds small Eigen matrices, vectors and time grids for tests, and compares results within a
 * tolerance that grows with the expected magnitude.
 */
#pragma once

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <initializer_list>
#include <string>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::testing {

using native::RowMajorMatrixXd;

inline RowMajorMatrixXd Rows(std::initializer_list<std::initializer_list<double>> rows) {
  // The first row sets the width for all rows; an empty outer list gives a 0 x 0 matrix.
  const Eigen::Index cols = rows.size() == 0 ? 0 : static_cast<Eigen::Index>(rows.begin()->size());
  RowMajorMatrixXd m(static_cast<Eigen::Index>(rows.size()), cols);
  Eigen::Index r = 0;
  for (const auto& row : rows) {
    Eigen::Index c = 0;
    for (double v : row) m(r, c++) = v;
    ++r;
  }
  return m;
}

inline Eigen::VectorXd Vec(std::initializer_list<double> values) {
  Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double x : values) v[i++] = x;
  return v;
}

/// Times t0 + i·dt for i = 0 … count − 1.
inline Eigen::VectorXd UniformTimes(double t0, double dt, Eigen::Index count) {
  Eigen::VectorXd time(count);
  // Multiplying by i avoids the rounding that repeated addition of dt would accumulate.
  for (Eigen::Index i = 0; i < count; ++i) time[i] = t0 + static_cast<double>(i) * dt;
  return time;
}

/// |actual − expected| <= tolerance · max(1, max |expected|), element-wise,
/// with matching shapes.
template <typename A, typename B>
void ExpectNearScaled(const A& actual, const B& expected, double tolerance, const std::string& what) {
  // A failed ASSERT returns from this helper, so the subtraction below never meets mismatched
  // shapes; the calling test still continues.
  ASSERT_EQ(actual.rows(), expected.rows()) << what;
  ASSERT_EQ(actual.cols(), expected.cols()) << what;
  // maxCoeff needs at least one element, so matching empty shapes pass here.
  if (expected.size() == 0) return;
  // With tolerance 1e-6, a largest expected value of 200 allows 2e-4, while 0.01 still allows
  // 1e-6.
  const double scale = std::max(1.0, expected.cwiseAbs().maxCoeff());
  const double error = (actual - expected).cwiseAbs().maxCoeff();
  EXPECT_LE(error, tolerance * scale) << what << ": largest difference " << error << " at scale " << scale;
}

}  // namespace vantrel::testing
