#pragma once

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/native/row_major_matrix.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::testing {

using native::RowMajorMatrixXd;

inline RowMajorMatrixXd Rows(std::initializer_list<std::initializer_list<double>> rows) {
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

/// |actual − expected| <= tolerance · max(1, max |expected|), element-wise,
/// with matching shapes.
template <typename A, typename B>
void ExpectNearScaled(const A& actual, const B& expected, double tolerance, const std::string& what) {
  ASSERT_EQ(actual.rows(), expected.rows()) << what;
  ASSERT_EQ(actual.cols(), expected.cols()) << what;
  if (expected.size() == 0) return;
  const double scale = std::max(1.0, expected.cwiseAbs().maxCoeff());
  const double error = (actual - expected).cwiseAbs().maxCoeff();
  EXPECT_LE(error, tolerance * scale) << what << ": largest difference " << error << " at scale " << scale;
}

/// The values written at test time by reference/make_trajectory_reference.py.
inline const nlohmann::json& TrajectoryReference() {
  static const nlohmann::json reference = [] {
    std::ifstream in(VANTREL_TRAJECTORY_REFERENCE_JSON);
    if (!in) {
      throw std::runtime_error(std::string("reference data missing: ") + VANTREL_TRAJECTORY_REFERENCE_JSON +
                               " (run the tests through ctest, which writes it first)");
    }
    return nlohmann::json::parse(in);
  }();
  return reference;
}

inline Eigen::VectorXd VectorFromJson(const nlohmann::json& values) {
  const std::vector<double> v = values.get<std::vector<double>>();
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

inline RowMajorMatrixXd MatrixFromJson(const nlohmann::json& rows) {
  const auto nested = rows.get<std::vector<std::vector<double>>>();
  const Eigen::Index cols = nested.empty() ? 0 : static_cast<Eigen::Index>(nested.front().size());
  RowMajorMatrixXd m(static_cast<Eigen::Index>(nested.size()), cols);
  for (Eigen::Index r = 0; r < m.rows(); ++r) {
    for (Eigen::Index c = 0; c < cols; ++c) m(r, c) = nested[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
  }
  return m;
}

}  // namespace vantrel::testing
