#pragma once

// What the joint tracker suites share: the SciPy reference file, conversions
// between the tracker's matrices and Eigen, and models by transfer function.

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vantrel/joint_tracker/detail/matrix.h"
#include "vantrel/joint_tracker/detail/matrix_operations.h"
#include "vantrel/testing/json_reference.h"

namespace vantrel::joint_tracker::testing {

using Json = nlohmann::json;

inline const Json& Reference() {
  static const Json reference = vantrel::testing::ReadReferenceJson(VANTREL_JOINT_TRACKER_REFERENCE_JSON);
  return reference;
}

inline Eigen::MatrixXd ToEigen(const detail::Matrix& m) { return detail::ToColumnMajorMatrix(m); }

inline Eigen::MatrixXd EigenFromJson(const Json& rows) { return vantrel::testing::MatrixFromJson(rows); }

inline Eigen::VectorXd ToEigen(const std::vector<double>& v) {
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

inline std::vector<double> Doubles(const Json& values) { return values.get<std::vector<double>>(); }

}  // namespace vantrel::joint_tracker::testing
