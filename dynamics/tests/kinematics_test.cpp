// Single-configuration queries against closed forms of the planar arm,
// finite differences and the structure of the mass matrix.

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <cmath>
#include <string>
#include <vector>

#include "test_support.h"
#include "vantrel/util/dynamics.h"

namespace vantrel::util {
namespace {

using native::ErrorCode;
using namespace vantrel::testing;

constexpr double kPi = 3.141592653589793;

// Joint vectors shared by the closed-form tests: the stretched arm, a quarter turn of the
// shoulder, and bends of the elbow in both directions. The list is built on first use and returned
// by reference.
const std::vector<Eigen::Vector2d>& PlanarConfigurations() {
  static const std::vector<Eigen::Vector2d> configurations = {
      {0.0, 0.0}, {0.3, -0.7}, {-2.9, 2.4}, {1.5707963267948966, 0.0}, {2.2, -2.5}, {-0.4, 1.9}};
  return configurations;
}

Eigen::Matrix3d RotationAboutZ(double angle_rad) {
  return Eigen::AngleAxisd(angle_rad, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

class PlanarArmQueries : public ::testing::Test {
 protected:
  Dynamics dynamics_{PlanarArm::UrdfPath()};
  // Declared after dynamics_ because its initialiser needs the finished model.
  DynamicsWorkspace ws_{dynamics_.model()};
};

TEST_F(PlanarArmQueries, ForwardKinematicsMatchesTheClosedForm) {
  for (const Eigen::Vector2d& q : PlanarConfigurations()) {
    const auto [position, quaternion] = dynamics_.GetForwardKinematics(q, ws_);
    EXPECT_TRUE(position.isApprox(PlanarArm::TcpPosition(q), 1e-12)) << position.transpose();
    // A turn by q1 + q2 about z; the quaternion's sign is free.
    const double half = (q[0] + q[1]) / 2.0;
    const Eigen::Vector4d expected(0.0, 0.0, std::sin(half), std::cos(half));
    // A quaternion and its negative are the same rotation, so the result is first flipped to the
    // side of the expected one. For q = (-2.9, 2.4) half is -0.25 and the expected value is about
    // (0, 0, -0.247, 0.969); (0, 0, 0.247, -0.969) would be just as right.
    const double sign = quaternion.dot(expected) < 0.0 ? -1.0 : 1.0;
    EXPECT_TRUE((sign * quaternion).isApprox(expected, 1e-12)) << quaternion.transpose();

    const RowMajorMatrixXd transform = dynamics_.GetTransformationMatrix(q, ws_);
    EXPECT_TRUE(transform.topLeftCorner(3, 3).isApprox(RotationAboutZ(q[0] + q[1]), 1e-12));
    EXPECT_TRUE(transform.col(3).head<3>().isApprox(PlanarArm::TcpPosition(q), 1e-12));
    // The bottom row is compared exactly, since it is constant and no rounding should touch it.
    EXPECT_EQ(transform.row(3), Eigen::RowVector4d(0.0, 0.0, 0.0, 1.0));
    // Exact again: both queries must yield the same rotation bit for bit, not two separately
    // rounded ones.
    EXPECT_EQ(dynamics_.GetRotationMatrix(q, ws_), transform.topLeftCorner(3, 3));
  }
}

TEST_F(PlanarArmQueries, JacobianMatchesTheClosedForm) {
  for (const Eigen::Vector2d& q : PlanarConfigurations()) {
    const RowMajorMatrixXd jacobian = dynamics_.GetJacobianMatrix(q, ws_);
    // The shape is asserted before the comparison, which needs equal sizes. Rows 0 to 2 are linear
    // velocity and rows 3 to 5 angular velocity, with one column per joint.
    ASSERT_EQ(jacobian.rows(), 6);
    ASSERT_EQ(jacobian.cols(), 2);
    EXPECT_TRUE(jacobian.isApprox(PlanarArm::TcpJacobian(q), 1e-12)) << jacobian;
  }
}

TEST_F(PlanarArmQueries, MassMatrixMatchesTheClosedForm) {
  for (const Eigen::Vector2d& q : PlanarConfigurations()) {
    const RowMajorMatrixXd mass = dynamics_.GetMassMatrix(q, ws_);
    EXPECT_TRUE(mass.isApprox(PlanarArm::MassMatrix(q), 1e-12)) << mass;
  }
}

// Reuses the planar-arm fixture and adds a gravity vector as parameter; the interface class avoids
// a second ::testing::Test base.
class PlanarArmGravity : public PlanarArmQueries, public ::testing::WithParamInterface<Eigen::Vector3d> {};

TEST_P(PlanarArmGravity, TorqueIsTheForceGravityExertsOnEachJoint) {
  const Eigen::Vector3d g_world = GetParam();
  for (const Eigen::Vector2d& q : PlanarConfigurations()) {
    const Eigen::VectorXd torque = dynamics_.GetGravityTorque(q, ws_, g_world);
    const Eigen::Vector2d expected = PlanarArm::GravityForces(q, g_world);
    // The bound is absolute near zero and relative for large torques. A purely relative one would
    // demand an exact zero whenever gravity exerts no torque.
    EXPECT_LT((torque - expected).norm(), 1e-12 * (1.0 + expected.norm())) << torque.transpose();
    // Torque is linear in gravity, so reversing the vector must reverse the result; adding the
    // expected value should leave nothing but rounding.
    EXPECT_LT((dynamics_.GetGravityTorque(q, ws_, -g_world) + expected).norm(), 1e-12 * (1.0 + expected.norm()));
  }
}

// Gravity within the plane of motion, at a slant, perpendicular to the plane, and absent. In the
// slanted case only the 3 and -4 components can load the joints; the 7 along z does no work.
INSTANTIATE_TEST_SUITE_P(Gravity, PlanarArmGravity,
                         ::testing::Values(Eigen::Vector3d(0.0, -9.81, 0.0), Eigen::Vector3d(3.0, -4.0, 7.0),
                                           Eigen::Vector3d(0.0, 0.0, -9.81), Eigen::Vector3d::Zero()));

TEST_F(PlanarArmQueries, GravityPullsAHorizontalArmDownwards) {
  // Arm stretched along +x, gravity along −y: gravity turns both joints
  // clockwise about z, i.e. in their negative direction.
  const Eigen::VectorXd torque = dynamics_.GetGravityTorque(Eigen::Vector2d::Zero(), ws_, {0.0, -9.81, 0.0});
  EXPECT_LT(torque[0], 0.0);
  EXPECT_LT(torque[1], 0.0);
  // Perpendicular to the plane of motion, gravity does no work.
  EXPECT_LT(dynamics_.GetGravityTorque(Eigen::Vector2d(0.4, 1.0), ws_, {0.0, 0.0, -9.81}).norm(), 1e-12);
}

TEST_F(PlanarArmQueries, IndividualTransformsAreTheChildLinksAndTheLastIsTheTcp) {
  const Eigen::Vector2d q(0.8, -1.1);
  const RowMajorMatrixXd first = dynamics_.GetIndividualTransformationMatrix(0, q, ws_);
  EXPECT_TRUE(first.topLeftCorner(3, 3).isApprox(RotationAboutZ(q[0]), 1e-12));
  // The first link turns about the vertical base axis, so its origin stays at the base height
  // whatever the joint angle.
  EXPECT_TRUE(first.col(3).head<3>().isApprox(Eigen::Vector3d(0.0, 0.0, PlanarArm::base_height_m), 1e-12));
  // Exact equality ties the index to the link name: index 0 is the frame of link1, and the last
  // index, 1, is the default end frame.
  EXPECT_EQ(first, dynamics_.GetTransformationMatrix(q, ws_, "link1"));
  EXPECT_EQ(dynamics_.GetIndividualTransformationMatrix(1, q, ws_), dynamics_.GetTransformationMatrix(q, ws_));
  EXPECT_EQ(dynamics_.GetIndividualRotationMatrix(0, q, ws_), first.topLeftCorner(3, 3));

  // The index is checked before anything else, even a foreign workspace.
  const Dynamics other(PlanarArm::UrdfPath());
  DynamicsWorkspace foreign(other.model());
  // Index 2 is the first one past the end of a two-joint arm. The foreign workspace would be an
  // error as well, so this message shows that the index is checked first.
  ExpectNativeError([&] { dynamics_.GetIndividualTransformationMatrix(2, q, foreign); }, ErrorCode::IndexOutOfRange,
                    "Joint index 2 out of range for 2 transforms", "index");
  // Here the joint vector is wrong too, three values for two joints, and still the index error
  // must win.
  ExpectNativeError([&] { dynamics_.GetIndividualRotationMatrix(7, Eigen::Vector3d::Zero(), ws_); },
                    ErrorCode::IndexOutOfRange, "Joint index 7 out of range for 2 transforms", "index");
}

TEST_F(PlanarArmQueries, NamedLinksAreResolvedAfterTheJointVectorIsChecked) {
  const Eigen::Vector2d q(0.1, 0.2);
  const std::string path = dynamics_.model().urdf_path();
  // These pin down the lookup: "elbow" is a joint and not a link, and "Link1" differs from the
  // existing link1 only in case, so matching is exact and covers link names alone.
  for (const std::string name : {"elbow", "no_such_link", "Link1"}) {
    ExpectNativeError([&] { dynamics_.GetTransformationMatrix(q, ws_, name); }, ErrorCode::NotFound,
                      "URDF link '" + name + "' not found in " + path, "link_name");
    ExpectNativeError([&] { dynamics_.GetJacobianMatrix(q, ws_, name); }, ErrorCode::NotFound,
                      "URDF link '" + name + "' not found in " + path, "link_name");
  }
  // Both the vector length and the link name are wrong; the length has to be reported.
  ExpectNativeError([&] { dynamics_.GetTransformationMatrix(Eigen::Vector3d::Zero(), ws_, "no_such_link"); },
                    ErrorCode::InvalidArgument, "Expected 2 joint angles, received shape (3,)", "joint_angles");
}

TEST_F(PlanarArmQueries, JacobianOfANamedLinkIsTakenAtThatLink) {
  const Eigen::Vector2d q(0.6, 0.9);
  const RowMajorMatrixXd jacobian = dynamics_.GetJacobianMatrix(q, ws_, "link2");
  // link2's origin is the elbow: it moves with the shoulder only.
  Eigen::Matrix<double, 6, 2> expected = Eigen::Matrix<double, 6, 2>::Zero();
  // The elbow sits at (l1 cos q1, l1 sin q1), and these two entries are its derivatives by q1. The
  // second column stays zero in the linear rows, yet both joints turn link2 about z, hence the two
  // ones in the last row.
  expected(0, 0) = -PlanarArm::l1_m * std::sin(q[0]);
  expected(1, 0) = PlanarArm::l1_m * std::cos(q[0]);
  expected(5, 0) = 1.0;
  expected(5, 1) = 1.0;
  EXPECT_TRUE(jacobian.isApprox(expected, 1e-12)) << jacobian;
}

// Rotation from a world transform pair, as the angle-axis of R1·R0ᵀ.
Eigen::Vector3d RotationDifference(const RowMajorMatrixXd& after, const RowMajorMatrixXd& before) {
  // Multiplying by the transpose on the right gives the turn in world axes, the frame in which the
  // Jacobian's angular rows are expressed. The opposite order would give it in the link's own axes
  // and disagree with them.
  const Eigen::Matrix3d delta = after.topLeftCorner(3, 3) * before.topLeftCorner(3, 3).transpose();
  const Eigen::AngleAxisd angle_axis(delta);
  return angle_axis.angle() * angle_axis.axis();
}

// A robot description and the link whose motion is compared; without a link, the default end frame
// is used.
struct PublishedLink {
  std::string name;
  std::string urdf;
  std::optional<std::string> link;
};

class FiniteDifferences : public ::testing::TestWithParam<PublishedLink> {};

TEST_P(FiniteDifferences, AgreeWithTheJacobian) {
  const Dynamics dynamics(testing::ExampleRobotUrdf(GetParam().urdf));
  DynamicsWorkspace ws(dynamics.model());
  const auto [lower, upper] = dynamics.joint_limits();
  // Small enough that the curvature error, of order step squared, is negligible, and large enough
  // that rounding, about 1e-16 / 1e-6 = 1e-10, stays well below the 1e-7 tolerance.
  constexpr double kStep = 1e-6;
  for (unsigned seed = 0; seed < 5; ++seed) {
    // Stay a step inside the limits so that both sides are valid poses.
    const Eigen::VectorXd q = testing::RandomJointVector(lower.array() + kStep, upper.array() - kStep, seed);
    const RowMajorMatrixXd jacobian = dynamics.GetJacobianMatrix(q, ws, GetParam().link);
    for (Eigen::Index j = 0; j < q.size(); ++j) {
      // One joint at a time is moved both ways around q, the point where the Jacobian was taken. A
      // one-sided difference would leave an error proportional to the step itself.
      Eigen::VectorXd ahead = q;
      Eigen::VectorXd behind = q;
      ahead[j] += kStep;
      behind[j] -= kStep;
      const RowMajorMatrixXd after = dynamics.GetTransformationMatrix(ahead, ws, GetParam().link);
      const RowMajorMatrixXd before = dynamics.GetTransformationMatrix(behind, ws, GetParam().link);
      // The two poses lie two steps apart, hence the division by 2e-6.
      const Eigen::Vector3d linear = (after.col(3).head<3>() - before.col(3).head<3>()) / (2.0 * kStep);
      const Eigen::Vector3d angular = RotationDifference(after, before) / (2.0 * kStep);
      EXPECT_LT((jacobian.col(j).head<3>() - linear).norm(), 1e-7) << "seed " << seed << " joint " << j;
      EXPECT_LT((jacobian.col(j).tail<3>() - angular).norm(), 1e-7) << "seed " << seed << " joint " << j;
    }
  }
}

// Each robot is checked at its default end frame and at a named link further in. Joints beyond the
// named link cannot move it, so their columns must come out as zero on both sides.
INSTANTIATE_TEST_SUITE_P(
    Published, FiniteDifferences,
    ::testing::Values(PublishedLink{"Ur5Tcp", "ur_description/urdf/ur5_robot.urdf", std::nullopt},
                      PublishedLink{"Ur5Forearm", "ur_description/urdf/ur5_robot.urdf", "forearm_link"},
                      PublishedLink{"PandaTcp", "panda_description/urdf/panda.urdf", std::nullopt},
                      PublishedLink{"PandaHand", "panda_description/urdf/panda.urdf", "panda_hand"}),
    [](const ::testing::TestParamInfo<PublishedLink>& info) { return info.param.name; });

class MassMatrixStructure : public ::testing::TestWithParam<std::string> {};

TEST_P(MassMatrixStructure, IsExactlySymmetricAndPositiveDefinite) {
  const Dynamics dynamics(testing::ExampleRobotUrdf(GetParam()));
  DynamicsWorkspace ws(dynamics.model());
  const auto [lower, upper] = dynamics.joint_limits();
  for (unsigned seed = 0; seed < 10; ++seed) {
    const RowMajorMatrixXd mass = dynamics.GetMassMatrix(testing::RandomJointVector(lower, upper, seed), ws);
    ASSERT_EQ(mass.rows(), static_cast<Eigen::Index>(dynamics.joint_count()));
    // Symmetry has to be exact, not approximate. It also gives the next check its meaning: the
    // self-adjoint solver reads only one triangle and would miss a difference in the other.
    EXPECT_EQ(mass, mass.transpose()) << "seed " << seed;
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(mass);
    // A smallest eigenvalue above zero makes the matrix positive definite, so any joint motion has
    // positive kinetic energy.
    EXPECT_GT(eigen.eigenvalues().minCoeff(), 0.0) << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Published, MassMatrixStructure,
                         ::testing::Values("ur_description/urdf/ur5_robot.urdf", "panda_description/urdf/panda.urdf"));

// The rpy text is pasted into the URDF as it stands, and the expected quaternion, x, y, z, w,
// includes its sign.
struct MountedToolCase {
  std::string name;
  std::string rpy;
  Eigen::Vector4d quaternion_xyzw;
};

class QuaternionBranches : public ::testing::TestWithParam<MountedToolCase> {};

// A robot whose tool0 is mounted at a fixed rotation on a link that one
// joint turns: at joint angle zero the TCP orientation is that rotation.
TEST_P(QuaternionBranches, GiveTheExpectedQuaternion) {
  // Declared before the model, so it is destroyed after it.
  TemporaryDirectory scratch;
  // The raw string is split so that the case's rotation can be inserted into the fixed mount
  // joint. Only the turning link carries mass.
  const std::string urdf = R"(<robot name="mounted"><link name="base"/><link name="arm"><inertial><mass value="1"/>
      <inertia ixx="0.1" ixy="0" ixz="0" iyy="0.1" iyz="0" izz="0.1"/></inertial></link><link name="tool0"/>
      <joint name="turn" type="continuous"><parent link="base"/><child link="arm"/><axis xyz="0 0 1"/></joint>
      <joint name="mount" type="fixed"><parent link="arm"/><child link="tool0"/>
      <origin xyz="0.1 0.2 0.3" rpy=")" + GetParam().rpy + R"("/></joint></robot>)";
  const Dynamics dynamics(scratch.Write("robot.urdf", urdf));
  DynamicsWorkspace ws(dynamics.model());
  // The robot has a single moving joint, so one zero is a complete joint vector and only the
  // mount's offset and rotation remain.
  const auto [position, quaternion] = dynamics.GetForwardKinematics(Eigen::VectorXd::Zero(1), ws);
  EXPECT_TRUE(position.isApprox(Eigen::Vector3d(0.1, 0.2, 0.3), 1e-15));
  // Unlike the planar test, no sign is divided out: for a half turn about x the result must be (1,
  // 0, 0, 0), and the equivalent (-1, 0, 0, 0) would be off by 2.
  EXPECT_LT((quaternion - GetParam().quaternion_xyzw).norm(), 1e-12) << quaternion.transpose();
}

// Half turns are the hard inputs when a matrix is converted to a quaternion. About x the diagonal
// is (1, -1, -1) and the trace -1, so w = sqrt(1 + trace) / 2 is zero and cannot be divided by;
// the conversion must start from the largest diagonal entry, a different one for each axis.
// Identity and the quarter turn, with w = sqrt(0.5), cover the ordinary path.
INSTANTIATE_TEST_SUITE_P(
    Rotations, QuaternionBranches,
    ::testing::Values(MountedToolCase{"Identity", "0 0 0", Eigen::Vector4d(0, 0, 0, 1)},
                      MountedToolCase{"HalfTurnAboutX", "3.141592653589793 0 0", Eigen::Vector4d(1, 0, 0, 0)},
                      MountedToolCase{"HalfTurnAboutY", "0 3.141592653589793 0", Eigen::Vector4d(0, 1, 0, 0)},
                      MountedToolCase{"HalfTurnAboutZ", "0 0 3.141592653589793", Eigen::Vector4d(0, 0, 1, 0)},
                      MountedToolCase{"QuarterTurnAboutX", "1.5707963267948966 0 0",
                                      Eigen::Vector4d(std::sqrt(0.5), 0, 0, std::sqrt(0.5))}),
    [](const ::testing::TestParamInfo<MountedToolCase>& info) { return info.param.name; });

TEST(Quaternion, DescribesTheTcpRotationEverywhere) {
  const Dynamics dynamics(testing::ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf"));
  DynamicsWorkspace ws(dynamics.model());
  const auto [lower, upper] = dynamics.joint_limits();
  for (unsigned seed = 0; seed < 40; ++seed) {
    const Eigen::VectorXd q = testing::RandomJointVector(lower, upper, seed);
    const Eigen::VectorXd xyzw = dynamics.GetForwardKinematics(q, ws).second;
    EXPECT_NEAR(xyzw.norm(), 1.0, 1e-12);
    // Reordered because Eigen's constructor takes w first. The conversion back to a matrix does
    // not normalise, so it relies on the unit length checked just above.
    const Eigen::Quaterniond quaternion(xyzw[3], xyzw[0], xyzw[1], xyzw[2]);
    // Comparing matrices makes the quaternion's sign irrelevant.
    EXPECT_TRUE(quaternion.toRotationMatrix().isApprox(dynamics.GetRotationMatrix(q, ws), 1e-12)) << "seed " << seed;
  }
}

TEST(ContinuousJoint, GivesTheSameTransformAFullTurnLater) {
  TemporaryDirectory scratch;
  // Only the elbow's type changes, so the planar closed forms still apply, while the joint may now
  // turn past a full revolution.
  const std::string urdf = testing::ReplaceOnce(PlanarArm::UrdfText(), R"(<joint name="elbow" type="revolute">)",
                                                R"(<joint name="elbow" type="continuous">)");
  const Dynamics dynamics(scratch.Write("robot.urdf", urdf));
  DynamicsWorkspace ws(dynamics.model());
  for (const double angle : {-2.0, 0.0, 0.7, 3.0}) {
    // For 3.0 the shifted angle is about 9.28. The comparison is approximate because adding 2π
    // rounds the angle slightly.
    const RowMajorMatrixXd turned = dynamics.GetTransformationMatrix(Eigen::Vector2d(0.3, angle + 2.0 * kPi), ws);
    const RowMajorMatrixXd plain = dynamics.GetTransformationMatrix(Eigen::Vector2d(0.3, angle), ws);
    EXPECT_TRUE(turned.isApprox(plain, 1e-12));
    // The unshifted pose, and the mass matrix after it, are also held against the closed forms;
    // otherwise two equally wrong transforms would pass.
    EXPECT_TRUE(plain.col(3).head<3>().isApprox(PlanarArm::TcpPosition(Eigen::Vector2d(0.3, angle)), 1e-12));
    EXPECT_TRUE(dynamics.GetMassMatrix(Eigen::Vector2d(0.3, angle), ws)
                    .isApprox(PlanarArm::MassMatrix(Eigen::Vector2d(0.3, angle)), 1e-12));
  }
}

}  // namespace
}  // namespace vantrel::util
