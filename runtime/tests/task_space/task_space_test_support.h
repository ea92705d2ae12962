#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <algorithm>
#include <initializer_list>

#include "vantrel/native/row_major_matrix.h"

namespace vantrel::control::runtime::testing {

/// The quaternion (x, y, z, w) of a rotation by `angle_rad` about `axis`.
inline Eigen::Vector4d AxisAngleXyzw(double angle_rad, const Eigen::Vector3d& axis) {
  const Eigen::Quaterniond q(Eigen::AngleAxisd(angle_rad, axis.normalized()));
  return {q.x(), q.y(), q.z(), q.w()};
}

/// The quaternion (x, y, z, w) of a rotation by `angle_rad` about z.
inline Eigen::Vector4d RzXyzw(double angle_rad) { return AxisAngleXyzw(angle_rad, Eigen::Vector3d::UnitZ()); }

/// Largest entry-wise difference of two quaternions, the closer of q and −q.
inline double DistanceUpToSign(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
  return std::min((a - b).cwiseAbs().maxCoeff(), (a + b).cwiseAbs().maxCoeff());
}

/// Rows from a list of 3- or 4-vectors.
template <typename Vector>
native::RowMajorMatrixXd Rows(std::initializer_list<Vector> rows) {
  native::RowMajorMatrixXd matrix(static_cast<Eigen::Index>(rows.size()), rows.begin()->size());
  Eigen::Index r = 0;
  for (const Vector& row : rows) matrix.row(r++) = row.transpose();
  return matrix;
}

}  // namespace vantrel::control::runtime::testing
