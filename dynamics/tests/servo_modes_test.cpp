// The modes of an arm whose motors follow their commands through servos:
// a loop far stiffer than the gears leaves the modes of motors held on
// their commands, one as stiff as a few gears lowers them as a spring in
// series would; the coupled system refuses what it cannot be built from.

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "test_support.h"
#include "vantrel/util/arm_model_modes.h"
#include "vantrel/util/linearised_modes.h"
#include "vantrel/util/servo_modes.h"

namespace vantrel::util {
namespace {

using vantrel::testing::ThrownField;
using vantrel::testing::Ur5;

constexpr double kTwoPi = 6.28318530717958647692;
constexpr double kBandwidthHz = 200.0;

ArmModel Ur5Model() {
  ArmModel model;
  model.urdf_path = vantrel::testing::ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf");
  model.joints.stiffness_nm_rad = Ur5(7000, 14000, 8000, 3000, 2500, 1000);
  model.joints.damping_nms_rad = Ur5(5.0, 9.0, 4.0, 1.5, 1.0, 0.4);
  model.joints.hardening_rad2 = Ur5(0, 300, 500, 0, 0, 0);
  return model;
}

// Servos whose loops are `loop_over_spring` times as stiff as their joints'
// springs (K_p = J_m ω² for a PD loop): the rotors sized to make them so.
ArmModel WithServos(ArmModel model, double loop_over_spring, double integral_ratio) {
  const double omega = kTwoPi * kBandwidthHz;
  MotorServos servo;
  servo.bandwidth_hz = Eigen::VectorXd::Constant(6, kBandwidthHz);
  servo.damping_ratio = Eigen::VectorXd::Constant(6, 0.7);
  servo.rotor_inertia_kgm2 = loop_over_spring * model.joints.stiffness_nm_rad / (omega * omega);
  servo.integral_ratio = Eigen::VectorXd::Constant(6, integral_ratio);
  model.joints.servo = servo;
  return model;
}

native::RowMajorMatrixXd ModesOf(const ArmModel& model, const Eigen::VectorXd& command) {
  const ArmModelModes modes(model, 1.5);
  ArmModelModesWorkspace ws(modes);
  return modes.ModesAt(command, ws);
}

struct StiffLoopCase {
  const char* name;
  double integral_ratio;
};

void PrintTo(const StiffLoopCase& c, std::ostream* os) { *os << c.name; }

class ServoModes : public ::testing::TestWithParam<StiffLoopCase> {};

// The fault: a servo path that left out a term of the coupling (the damper
// across the spring, the rotor's load) or took the rotors' modes for the
// links' would not tend to the rigid motors' modes as the loop stiffens; a
// path that ignored the servo would not move them at all where the loop is
// as stiff as ten gears (a series spring of 10 K lowers a mode by ~4.6 %).
TEST_P(ServoModes, AStiffLoopLeavesTheRigidMotorsModesAndASoftOneLowersThem) {
  const Eigen::VectorXd command = Ur5(0.3, -1.2, 1.4, -1.6, -1.57, 0.2);
  const native::RowMajorMatrixXd rigid = ModesOf(Ur5Model(), command);
  const double ratio = GetParam().integral_ratio;
  for (const double loop_over_spring : {1e4, 1e6}) {
    const native::RowMajorMatrixXd stiff = ModesOf(WithServos(Ur5Model(), loop_over_spring, ratio), command);
    ASSERT_EQ(stiff.rows(), rigid.rows());
    // A series spring of r K moves a mode by about 1 / (2 r) of itself.
    const double bound = 1.0 / loop_over_spring;
    for (Eigen::Index r = 0; r < rigid.rows(); ++r) {
      EXPECT_NEAR(stiff(r, 0) / rigid(r, 0), 1.0, bound) << "rank " << r << ", loop " << loop_over_spring;
      EXPECT_NEAR(stiff(r, 1), rigid(r, 1), std::max(bound, 1e-4 * rigid(r, 1)))
          << "rank " << r << ", loop " << loop_over_spring;
    }
  }
  const native::RowMajorMatrixXd soft = ModesOf(WithServos(Ur5Model(), 10.0, ratio), command);
  for (Eigen::Index r = 0; r < rigid.rows(); ++r) {
    EXPECT_LT(soft(r, 0) / rigid(r, 0), 0.995) << "rank " << r;
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, ServoModes,
                         ::testing::Values(StiffLoopCase{"pd", 0.0}, StiffLoopCase{"with_integral", 0.05}),
                         [](const ::testing::TestParamInfo<StiffLoopCase>& info) { return info.param.name; });

// The fault: a caller that handed the coupled system joints without a
// servo, or another arm's rest, got modes of a system built from
// uninitialised or mismatched blocks instead of an error naming it.
TEST(ServoLinkEigenvalues, RefusesJointsWithoutServosAndAnotherArmsRest) {
  const ArmModelModes plain(Ur5Model(), 1.5);
  DynamicsWorkspace dynamics(plain.arm().dynamics().model());
  const Eigen::VectorXd command = Ur5(0.3, -1.2, 1.4, -1.6, -1.57, 0.2);
  const ElasticArmLinearisation rest = plain.arm().LinearisedFrom(command, command, dynamics);
  ServoModesWorkspace ws;
  EXPECT_EQ(ThrownField([&] { ServoLinkEigenvalues(plain.arm().joints(), rest, ws); }), "servo");
  const ElasticJoints servos = WithServos(Ur5Model(), 10.0, 0.0).joints;
  ElasticArmLinearisation short_rest = rest;
  short_rest.spring_tangent_nm_rad.conservativeResize(5);
  EXPECT_EQ(ThrownField([&] { ServoLinkEigenvalues(servos, short_rest, ws); }), "rest");
}

}  // namespace
}  // namespace vantrel::util
