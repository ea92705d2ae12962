/*
 * Supplies the expected values and URDF text that the dynamics tests compare against. The planar
 * arm's position, Jacobian, mass matrix and gravity forces are computed from the constants in the
 * header, not read from the URDF, so the two must be changed together. The text helpers return
 * edited copies and leave the fixture on disk untouched.
 */
#include "test_support.h"

#include <fstream>
#include <random>
#include <sstream>

namespace vantrel::testing {

std::string PlanarArm::UrdfPath() { return std::string(VANTREL_DYNAMICS_TEST_DATA_DIR) + "/planar_2r.urdf"; }

std::string PlanarArm::UrdfText(const std::string& extra) {
  std::ifstream file(UrdfPath());
  std::stringstream buffer;
  buffer << file.rdbuf();
  std::string text = buffer.str();
  // The search runs from the back to find the closing tag. If the file cannot be read, the text is
  // empty, rfind returns npos and insert throws std::out_of_range.
  const std::size_t end = text.rfind("</robot>");
  text.insert(end, extra);
  return text;
}

Eigen::Vector3d PlanarArm::TcpPosition(const Eigen::Vector2d& q) {
  // The second link's angle from the x axis is the sum of both joints: q = (π/2, -π/2) puts the
  // TCP at x = 0.4, y = 0.6.
  const double q12 = q[0] + q[1];
  return {l1_m * std::cos(q[0]) + l2_m * std::cos(q12), l1_m * std::sin(q[0]) + l2_m * std::sin(q12), base_height_m};
}

Eigen::Matrix<double, 6, 2> PlanarArm::TcpJacobian(const Eigen::Vector2d& q) {
  const double s1 = std::sin(q[0]);
  const double c1 = std::cos(q[0]);
  const double s12 = std::sin(q[0] + q[1]);
  const double c12 = std::cos(q[0] + q[1]);
  Eigen::Matrix<double, 6, 2> jacobian;
  // The linear rows are the derivatives of TcpPosition; joint 2 moves just the second link, so its
  // column lacks the l1 terms.
  jacobian << -l1_m * s1 - l2_m * s12, -l2_m * s12,  //
      l1_m * c1 + l2_m * c12, l2_m * c12,            //
      0.0, 0.0,                                      //
      0.0, 0.0,                                      //
      0.0, 0.0,                                      //
      1.0, 1.0;
  return jacobian;
}

Eigen::Matrix2d PlanarArm::MassMatrix(const Eigen::Vector2d& q) {
  const double c2 = std::cos(q[1]);
  // The link inertias are about their centres of mass, so the parallel-axis terms are added here.
  // At q[1] = 0 this gives m11 = 1.165, m12 = 0.27 and m22 = 0.09.
  const double m11 = i1_kg_m2 + i2_kg_m2 + m1_kg * lc1_m * lc1_m +
                     m2_kg * (l1_m * l1_m + lc2_m * lc2_m + 2.0 * l1_m * lc2_m * c2);
  const double m12 = i2_kg_m2 + m2_kg * (lc2_m * lc2_m + l1_m * lc2_m * c2);
  const double m22 = i2_kg_m2 + m2_kg * lc2_m * lc2_m;
  Eigen::Matrix2d mass;
  mass << m11, m12, m12, m22;
  return mass;
}

Eigen::Vector2d PlanarArm::GravityForces(const Eigen::Vector2d& q, const Eigen::Vector3d& g_world) {
  const double s1 = std::sin(q[0]);
  const double c1 = std::cos(q[0]);
  const double s12 = std::sin(q[0] + q[1]);
  const double c12 = std::cos(q[0] + q[1]);
  // Columns: d(centre of mass)/dq for each link's centre of mass.
  Eigen::Matrix<double, 3, 2> jc1;
  jc1 << -lc1_m * s1, 0.0, lc1_m * c1, 0.0, 0.0, 0.0;
  Eigen::Matrix<double, 3, 2> jc2;
  jc2 << -l1_m * s1 - lc2_m * s12, -lc2_m * s12, l1_m * c1 + lc2_m * c12, lc2_m * c12, 0.0, 0.0;
  // The sign is that of the force gravity exerts, not of the torque that holds the arm: q = 0 with
  // g = (0, -9.81, 0) gives (-16.677, -2.943).
  return m1_kg * jc1.transpose() * g_world + m2_kg * jc2.transpose() * g_world;
}

std::string ExampleRobotUrdf(const std::string& relative_path) {
  return std::string(VANTREL_EXAMPLE_ROBOTS_DIR) + "/" + relative_path;
}

std::string PointMassLink(const std::string& parent_link, double mass_kg, const Eigen::Vector3d& offset_m) {
  std::ostringstream urdf;
  // Seventeen significant digits let a double survive the trip through text unchanged.
  urdf.precision(17);
  urdf << "<link name=\"payload_point_mass\"><inertial><origin xyz=\"0 0 0\" rpy=\"0 0 0\"/><mass value=\"" << mass_kg
       << "\"/><inertia ixx=\"0\" ixy=\"0\" ixz=\"0\" iyy=\"0\" iyz=\"0\" izz=\"0\"/></inertial></link>"
       << "<joint name=\"payload_point_mass_joint\" type=\"fixed\"><parent link=\"" << parent_link
       << "\"/><child link=\"payload_point_mass\"/><origin xyz=\"" << offset_m.x() << " " << offset_m.y() << " "
       << offset_m.z() << "\" rpy=\"0 0 0\"/></joint>";
  return urdf.str();
}

std::string ReplaceOnce(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) {
    // ADD_FAILURE does not stop the test; the caller carries on with the unedited text.
    ADD_FAILURE() << "fixture text lacks: " << from;
    return text;
  }
  return text.replace(at, from.size(), to);
}

Eigen::VectorXd RandomJointVector(const Eigen::VectorXd& lower, const Eigen::VectorXd& upper, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Eigen::VectorXd q(lower.size());
  // Both limits must be finite, as an infinite one yields no usable angle. A draw of 0.25 between
  // -2 and 2 gives -1.
  for (Eigen::Index i = 0; i < q.size(); ++i) q[i] = lower[i] + unit(rng) * (upper[i] - lower[i]);
  return q;
}

}  // namespace vantrel::testing
