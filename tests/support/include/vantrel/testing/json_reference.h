/*
 * Turns JSON reference data on disk into Eigen values: a file is parsed whole, and arrays taken
 * from it then go through the vector or row-major matrix converter.
 */
#pragma once

#include <Eigen/Core>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantrel/testing/matrix_values.h"

namespace vantrel::testing {

/// Parses a reference file that a ctest fixture wrote before the test ran.
inline nlohmann::json ReadReferenceJson(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error("reference data missing: " + path + " (run the tests through ctest, which writes it first)");
  }
  return nlohmann::json::parse(in);
}

inline Eigen::VectorXd VectorFromJson(const nlohmann::json& values) {
  const std::vector<double> v = values.get<std::vector<double>>();
  // The map only views v; conversion to the returned VectorXd copies the values before v is
  // destroyed.
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// The first row fixes the column count, so [[1, 2], [3, 4]] gives 2 x 2 and [] gives 0 x 0. Rows
// must share that length, because the copy loop indexes them unchecked.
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
