// The TCP payload against pinocchio's own handling of the same mass: a URDF
// with an extra massive link fixed to the TCP link. The URDF reader merges a
// fixed link's inertia into the body that carries it, so both models must
// agree wherever the TCP sits in the tree.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "test_support.h"
#include "vantrel/util/dynamics.h"

namespace vantrel::util {
namespace {

using namespace vantrel::testing;

constexpr double kPayloadKg = 1.7;
const Eigen::Vector3d kPayloadComM(0.05, -0.03, 0.08);

const char* const kTool0Mount = R"(<parent link="link2"/>
    <child link="tool0"/>
    <origin xyz="0.4 0 0" rpy="0 0 0"/>)";

struct TcpPlacementCase {
  std::string name;
  std::string urdf;
  std::string tcp_link;
};

TcpPlacementCase SerialArmWithATiltedTool() {
  return {"SerialArmWithATiltedTool",
          ReplaceOnce(PlanarArm::UrdfText(), kTool0Mount, R"(<parent link="link2"/>
    <child link="tool0"/>
    <origin xyz="0.4 0.02 -0.01" rpy="0.3 -0.2 1.1"/>)"),
          "tool0"};
}

// Without a tool0 the TCP is the last joint's child link.
TcpPlacementCase SerialArmWithoutTool0() {
  std::string urdf = ReplaceOnce(PlanarArm::UrdfText(), R"(<link name="tool0"/>)", R"(<link name="flange"/>)");
  return {"SerialArmWithoutTool0", ReplaceOnce(urdf, R"(<child link="tool0"/>)", R"(<child link="flange"/>)"),
          "link2"};
}

// The tool rides on the first link; the last joint moves another branch.
TcpPlacementCase ToolOnAnEarlierLink() {
  return {"ToolOnAnEarlierLink", ReplaceOnce(PlanarArm::UrdfText(), kTool0Mount, R"(<parent link="link1"/>
    <child link="tool0"/>
    <origin xyz="0.3 0.1 0" rpy="0 0 0.5"/>)"),
          "tool0"};
}

// A gripper finger is the last joint, the tool sits on the wrist link.
TcpPlacementCase GripperJointLast() {
  const std::string finger = R"(
  <link name="finger">
    <inertial><origin xyz="0.02 0 0"/><mass value="0.3"/>
      <inertia ixx="0.001" ixy="0" ixz="0" iyy="0.001" iyz="0" izz="0.001"/></inertial>
  </link>
  <joint name="finger_joint" type="prismatic">
    <parent link="link2"/><child link="finger"/>
    <origin xyz="0.35 0 0" rpy="0 0 0"/><axis xyz="0 1 0"/>
    <limit lower="0" upper="0.04" effort="10" velocity="0.1"/>
  </joint>
)";
  return {"GripperJointLast", PlanarArm::UrdfText(finger), "tool0"};
}

class PayloadOnTheTcp : public ::testing::TestWithParam<TcpPlacementCase> {};

TEST_P(PayloadOnTheTcp, MatchesAPointMassLinkFixedToTheTcpLink) {
  const TcpPlacementCase& param = GetParam();
  TemporaryDirectory scratch;
  const Dynamics with_payload(scratch.Write("robot.urdf", param.urdf), std::nullopt, kPayloadKg, kPayloadComM);
  const Dynamics with_link(
      scratch.Write("robot_with_mass.urdf",
                    param.urdf.substr(0, param.urdf.rfind("</robot>")) +
                        testing::PointMassLink(param.tcp_link, kPayloadKg, kPayloadComM) + "</robot>"));
  ASSERT_EQ(with_payload.joint_names(), with_link.joint_names());
  DynamicsWorkspace ws_payload(with_payload.model());
  DynamicsWorkspace ws_link(with_link.model());
  const Eigen::Vector3d g_world(0.5, -9.81, 1.0);

  for (unsigned seed = 0; seed < 8; ++seed) {
    const auto [lower, upper] = with_payload.joint_limits();
    const Eigen::VectorXd q = testing::RandomJointVector(lower, upper, seed);
    EXPECT_TRUE(with_payload.GetMassMatrix(q, ws_payload).isApprox(with_link.GetMassMatrix(q, ws_link), 1e-12))
        << "seed " << seed << "\n"
        << with_payload.GetMassMatrix(q, ws_payload) << "\nvs\n"
        << with_link.GetMassMatrix(q, ws_link);
    EXPECT_TRUE(with_payload.GetGravityTorque(q, ws_payload, g_world)
                    .isApprox(with_link.GetGravityTorque(q, ws_link, g_world), 1e-12))
        << "seed " << seed;
  }
  EXPECT_EQ(with_payload.model().tcp_payload_mass_kg(), kPayloadKg);
  EXPECT_EQ(with_payload.model().tcp_payload_com_m(), kPayloadComM);
}

INSTANTIATE_TEST_SUITE_P(Tree, PayloadOnTheTcp,
                         ::testing::Values(SerialArmWithATiltedTool(), SerialArmWithoutTool0(), ToolOnAnEarlierLink(),
                                           GripperJointLast()),
                         [](const ::testing::TestParamInfo<TcpPlacementCase>& info) { return info.param.name; });

// One revolute joint about z carrying a massless link; tool0 sits `kReachM`
// out along x. A payload m at (d, e, h) in the tool frame is a point mass at
// distance r = √((L + d)² + e²) from the axis: M = m·r², and gravity −g·y
// exerts Q = −m·g·((L + d)·cos q − e·sin q).
TEST(Payload, OnAMasslessLinkIsAPointMassAtTheTcpOffset) {
  constexpr double kReachM = 0.7;
  constexpr double kGravity = 9.81;
  const std::string urdf = R"(<robot name="massless"><link name="base"/><link name="arm"/><link name="tool0"/>
      <joint name="turn" type="revolute"><parent link="base"/><child link="arm"/><axis xyz="0 0 1"/>
        <limit lower="-3" upper="3" effort="1" velocity="1"/></joint>
      <joint name="mount" type="fixed"><parent link="arm"/><child link="tool0"/>
        <origin xyz="0.7 0 0"/></joint></robot>)";
  TemporaryDirectory scratch;
  const std::string path = scratch.Write("robot.urdf", urdf);

  struct Case {
    double mass_kg;
    Eigen::Vector3d com_m;
  };
  for (const Case& c : {Case{2.0, Eigen::Vector3d::Zero()}, Case{0.5, Eigen::Vector3d(0.1, -0.2, 0.3)}}) {
    const Dynamics dynamics(path, std::nullopt, c.mass_kg, c.com_m);
    DynamicsWorkspace ws(dynamics.model());
    const double radial_m = kReachM + c.com_m.x();
    const double lateral_m = c.com_m.y();
    for (const double q : {-2.0, 0.0, 0.4, 1.3}) {
      const Eigen::VectorXd joint = Eigen::VectorXd::Constant(1, q);
      EXPECT_NEAR(dynamics.GetMassMatrix(joint, ws)(0, 0),
                  c.mass_kg * (radial_m * radial_m + lateral_m * lateral_m), 1e-12);
      EXPECT_NEAR(dynamics.GetGravityTorque(joint, ws, Eigen::Vector3d(0.0, -kGravity, 0.0))[0],
                  -c.mass_kg * kGravity * (radial_m * std::cos(q) - lateral_m * std::sin(q)), 1e-12);
    }
  }
}

TEST(Payload, IsRefusedOnATcpFixedToTheWorld) {
  TemporaryDirectory scratch;
  const std::string path = scratch.Write("robot.urdf", ReplaceOnce(PlanarArm::UrdfText(), kTool0Mount,
                                                                   R"(<parent link="base_link"/>
    <child link="tool0"/>
    <origin xyz="0 0 0" rpy="0 0 0"/>)"));
  testing::ExpectNativeError([&] { Dynamics(path, std::nullopt, 1.0); }, native::ErrorCode::InvalidArgument,
                             "Cannot apply payload: TCP frame 'tool0' is fixed to the world, not carried by a "
                             "movable joint",
                             "tcp_payload");
  EXPECT_NO_THROW(Dynamics(path, std::nullopt, 0.0));
}

}  // namespace
}  // namespace vantrel::util
