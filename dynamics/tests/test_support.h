#pragma once

// Fixtures shared by the dynamics tests: the hand-written planar arm with its
// closed forms, the published robots, URDF text edits and error capture.

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include "vantrel/testing/expect_error.h"
#include "vantrel/testing/temporary_directory.h"

namespace vantrel::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

/// A vector of the UR5's six joints, written in a row.
inline Eigen::VectorXd Ur5(double a, double b, double c, double d, double e, double f) {
  return (Eigen::VectorXd(6) << a, b, c, d, e, f).finished();
}

/// The hand-written planar two-link arm (data/planar_2r.urdf): both joints
/// about z, so it moves in the x-y plane at height `base_height_m`.
struct PlanarArm {
  static constexpr double base_height_m = 0.1;
  static constexpr double l1_m = 0.6;
  static constexpr double l2_m = 0.4;
  static constexpr double m1_kg = 2.0;
  static constexpr double m2_kg = 1.5;
  static constexpr double lc1_m = 0.25;
  static constexpr double lc2_m = 0.2;
  static constexpr double i1_kg_m2 = 0.05;
  static constexpr double i2_kg_m2 = 0.03;

  static std::string UrdfPath();
  /// The fixture's text with `extra` inserted before the closing robot tag.
  static std::string UrdfText(const std::string& extra = "");

  /// TCP (tool0) position.
  static Eigen::Vector3d TcpPosition(const Eigen::Vector2d& q);
  /// TCP Jacobian at the TCP with world axes (rows: linear, angular).
  static Eigen::Matrix<double, 6, 2> TcpJacobian(const Eigen::Vector2d& q);
  /// Joint-space mass matrix of the two links.
  static Eigen::Matrix2d MassMatrix(const Eigen::Vector2d& q);
  /// Generalised forces that gravity `g_world` exerts: Σ m_i J_ci^T g.
  static Eigen::Vector2d GravityForces(const Eigen::Vector2d& q, const Eigen::Vector3d& g_world);
};

/// A published URDF of the example-robot-data package, by its path below
/// robots/ (e.g. "ur_description/urdf/ur5_robot.urdf").
std::string ExampleRobotUrdf(const std::string& relative_path);

/// A URDF `<link>` carrying a point mass at its origin (no rotational
/// inertia) and the fixed joint that hangs it on `parent_link` at `offset_m`.
std::string PointMassLink(const std::string& parent_link, double mass_kg, const Eigen::Vector3d& offset_m);

/// `text` with the single occurrence of `from` replaced by `to`; fails the
/// test when `from` does not occur.
std::string ReplaceOnce(std::string text, const std::string& from, const std::string& to);

/// Uniform random joint vector inside [lower, upper], reproducible by seed.
Eigen::VectorXd RandomJointVector(const Eigen::VectorXd& lower, const Eigen::VectorXd& upper, unsigned seed);

}  // namespace vantrel::testing
