// The joint-space features "m<k>_kg_m2" and "g<k>_n_m" of the planar arm
// stood up in a vertical plane, against its closed forms with a point payload,
// and their refusals. The UR5 against pinocchio's Python bindings is in
// modal_feature_reference_test.cpp.

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "modal_test_support.h"
#include "vantrel/control/runtime/modal_feature_service.h"
#include "vantrel/testing/expect_error.h"

namespace vantrel::control::runtime {
namespace {

using native::ErrorCode;
using testing::ExpectedNativeError;
using testing::ExpectNativeError;
using testing::FeatureSpecOf;
using testing::LoadedRobot;
using testing::PlanarArm;
using testing::WrittenBundle;

constexpr double kSideLengthM = 0.3;
constexpr double kBaseHeightM = -0.2;

// The planar arm turned a quarter about the world's x axis: it moves in the
// x-z plane, so that gravity pulls on both joints. Its mass matrix does not
// change; in its own frame gravity points along −y.
std::string UprightPlanarArmUrdf(testing::TemporaryDirectory& scratch) {
  return scratch.Write("upright_planar_2r.urdf",
                       testing::ReplaceOnce(PlanarArm::UrdfText(), R"(<origin xyz="0 0 0.1" rpy="0 0 0"/>)",
                                            R"(<origin xyz="0 0 0.1" rpy="1.5707963267948966 0 0"/>)"));
}

Eigen::Vector3d GravityInArmFrame() {
  const Eigen::Matrix3d arm_in_world = Eigen::AngleAxisd(M_PI / 2.0, Eigen::Vector3d::UnitX()).toRotationMatrix();
  return arm_in_world.transpose() * Eigen::Vector3d(0.0, 0.0, -9.81);
}

// A point mass at the TCP adds m·Jᵥᵀ·Jᵥ to the mass matrix and m·Jᵥᵀ·g to
// the generalised gravity forces.
Eigen::Vector2d UprightMassDiagonal(const Eigen::Vector2d& q, double payload_kg) {
  const Eigen::Matrix<double, 3, 2> linear = PlanarArm::TcpJacobian(q).topRows<3>();
  return (PlanarArm::MassMatrix(q) + payload_kg * linear.transpose() * linear).diagonal();
}

Eigen::Vector2d UprightGravity(const Eigen::Vector2d& q, double payload_kg) {
  const Eigen::Vector3d g = GravityInArmFrame();
  const Eigen::Matrix<double, 3, 2> linear = PlanarArm::TcpJacobian(q).topRows<3>();
  return PlanarArm::GravityForces(q, g) + payload_kg * linear.transpose() * g;
}

TEST(JointSpaceFeatures, AreTheRobotsWithItsPayloadAtTheActualAnglesForEveryAxis) {
  // Axis 1 lies beyond the one base joint: its base angle is the reference
  // one, its joint-space features must still be those of the actual state.
  // The owner swaps in a robot with another payload, as a session does.
  testing::TemporaryDirectory scratch;
  const std::string urdf = UprightPlanarArmUrdf(scratch);
  util::Dynamics dynamics(urdf, std::nullopt, 0.0);
  util::DynamicsWorkspace workspace(dynamics.model());
  WrittenBundle written = WrittenBundle::Random(
      FeatureSpecOf({"j0_rad", "g1_n_m", "m0_kg_m2", "inertia", "g0_n_m", "m1_kg_m2"}, 1, {0.25}), 2);
  ModalFeatureService service("", *written.bundle, dynamics, workspace, 2, 2, kSideLengthM, kBaseHeightM,
                              Eigen::VectorXd::Zero(1));
  const std::vector<Eigen::Vector2d> angles = {{0.3, -0.7}, {-1.1, 2.0}, {2.2, 0.4}};
  std::vector<RobotState> states;
  for (const auto& q : angles) states.push_back({q, std::nullopt});
  // A measured TCP moves the pose features only.
  states[1].tcp_position = Eigen::VectorXd(Eigen::Vector3d(0.1, 0.2, 0.3));

  for (const double payload_kg : {0.0, 2.5}) {
    dynamics = util::Dynamics(urdf, std::nullopt, payload_kg);
    workspace = util::DynamicsWorkspace(dynamics.model());
    const ModalFeatureTensor tensor = service.Build(states);
    ASSERT_EQ(tensor.size(), states.size());
    for (std::size_t s = 0; s < states.size(); ++s) {
      const Eigen::Vector2d& q = angles[s];
      const Eigen::Vector2d mass = UprightMassDiagonal(q, payload_kg);
      const Eigen::Vector2d gravity = UprightGravity(q, payload_kg);
      ASSERT_GT(gravity.cwiseAbs().minCoeff(), 0.1) << "a pose where gravity would not show";
      EXPECT_TRUE(service.ComputeGravityTorques(q).isApprox(gravity, 1e-12)) << "state " << s;
      for (int a = 0; a < 2; ++a) {
        const std::vector<double> expected = {a == 0 ? q[0] : 0.25, gravity[1], mass[0], mass[a], gravity[0],
                                              mass[1]};
        for (int i = 0; i < 6; ++i) {
          EXPECT_FLOAT_EQ(tensor[s](a, i), static_cast<float>(expected[static_cast<std::size_t>(i)]))
              << "payload " << payload_kg << " state " << s << " axis " << a << " column " << i;
        }
      }
    }
  }
}

// --- Refusals -------------------------------------------------------------

struct IndexCase {
  std::string name;
  std::string message;
};

void PrintTo(const IndexCase& c, std::ostream* os) { *os << c.name; }

class JointIndexBeyondTheRobot : public ::testing::TestWithParam<IndexCase> {};

TEST_P(JointIndexBeyondTheRobot, IsRefusedAtTheFirstStateByName) {
  // The bundle loads: it cannot know the robot it will serve.
  LoadedRobot robot = LoadedRobot::PlanarArm();
  WrittenBundle written = WrittenBundle::Random(FeatureSpecOf({"j0_rad", GetParam().name}, 1, {0.0}), 2);
  ModalFeatureService service("", *written.bundle, *robot.dynamics, *robot.workspace, 2, 2, kSideLengthM,
                              kBaseHeightM, Eigen::VectorXd::Zero(1));
  EXPECT_TRUE(service.Build({}).empty());
  ExpectNativeError([&] { service.Build({{Eigen::Vector2d(0.1, 0.2), std::nullopt}}); },
                    {ErrorCode::InvalidShape, GetParam().message, GetParam().name, {}});
}

INSTANTIATE_TEST_SUITE_P(
    Names, JointIndexBeyondTheRobot,
    ::testing::Values(
        IndexCase{"m2_kg_m2", "mass-matrix feature exceeds available joints. Expected a joint index below 2; got 2."},
        IndexCase{"g2_n_m", "gravity feature exceeds available joints. Expected a joint index below 2; got 2."},
        IndexCase{"g10_n_m", "gravity feature exceeds available joints. Expected a joint index below 2; got 10."},
        // Far beyond 64 bits: refused, not overflowed.
        IndexCase{"m99999999999999999999_kg_m2",
                  "mass-matrix feature exceeds available joints. Expected a joint index below 2; got "
                  "99999999999999999999."}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

struct ValueCase {
  std::string name;
  std::optional<double> value;  // absent: refused
  ExpectedNativeError error;
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

class JointSpaceFeatureValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(JointSpaceFeatureValues, SelectTheJointsEntryOrAreRefusedByName) {
  LoadedRobot robot = LoadedRobot::PlanarArm();
  WrittenBundle written = WrittenBundle::Random(testing::FeatureSpec::Legacy(), 2);
  const ModalFeatureService service("", *written.bundle, *robot.dynamics, *robot.workspace, 2, 2, 0.0, 0.0,
                                    Eigen::VectorXd::Zero(1));
  const ValueCase& c = GetParam();
  const auto call = [&] {
    return service.RuntimeFeatureValue(c.name, Eigen::Vector2d(0.5, -0.5), 10.0, 20.0, 30.0,
                                       Eigen::Vector2d(40.0, 50.0), Eigen::Vector3d(60.0, 70.0, 80.0));
  };
  if (c.value) {
    EXPECT_EQ(call(), *c.value);
  } else {
    ExpectNativeError(call, c.error);
  }
}

ValueCase Unsupported(const std::string& name) {
  return {name, std::nullopt, {ErrorCode::InvalidArgument, "unsupported shaper runtime feature", name, {}}};
}

ValueCase Beyond(const std::string& name, const std::string& message) {
  return {name, std::nullopt, {ErrorCode::InvalidShape, message, name, {}}};
}

INSTANTIATE_TEST_SUITE_P(
    Names, JointSpaceFeatureValues,
    ::testing::Values(ValueCase{"m0_kg_m2", 40.0, {}}, ValueCase{"m1_kg_m2", 50.0, {}}, ValueCase{"g0_n_m", 60.0, {}},
                      ValueCase{"g2_n_m", 80.0, {}},
                      Beyond("m2_kg_m2", "mass-matrix feature exceeds available joints. Expected a joint index "
                                         "below 2; got 2."),
                      Beyond("g3_n_m", "gravity feature exceeds available joints. Expected a joint index below 3; "
                                       "got 3."),
                      Unsupported("m01_kg_m2"), Unsupported("g00_n_m"), Unsupported("m_kg_m2"),
                      Unsupported("m-1_kg_m2"), Unsupported("M0_kg_m2"), Unsupported("m0_kg_m"),
                      Unsupported("g0_N_m"), Unsupported("g0_nm"), Unsupported("m0_kg_m2 ")),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(JointSpaceFeatureValues, WithoutTheJointsEntriesAreBeyondThem) {
  // The values of a call that gives no mass diagonal or gravity: as a base
  // angle beyond the ones given, refused with the count it had.
  LoadedRobot robot = LoadedRobot::PlanarArm();
  WrittenBundle written = WrittenBundle::Random(testing::FeatureSpec::Legacy(), 2);
  const ModalFeatureService service("", *written.bundle, *robot.dynamics, *robot.workspace, 2, 2, 0.0, 0.0,
                                    Eigen::VectorXd::Zero(1));
  ExpectNativeError([&] { service.RuntimeFeatureValue("m0_kg_m2", Eigen::Vector2d::Zero(), 1.0, 2.0, 3.0); },
                    {ErrorCode::InvalidShape,
                     "mass-matrix feature exceeds available joints. Expected a joint index below 0; got 0.",
                     "m0_kg_m2",
                     {}});
}

}  // namespace
}  // namespace vantrel::control::runtime
