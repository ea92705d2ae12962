// The elastic arm's joint effects: a motor behind a position servo, link
// friction and springs soft about zero. What each must keep of the arm
// without it, that the integration resolves them, and their refusals. The
// servo's poles, Coulomb friction's stopping and the soft spring's energy
// are checked against SciPy in the Python tests.

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "test_support.h"
#include "vantrel/util/elastic_joint_arm.h"

namespace vantrel::testing {
namespace {

using util::ElasticJointArm;
using util::ElasticJoints;
using util::RowMajorMatrixXd;

constexpr double kSampleTimeS = 0.001;

Eigen::VectorXd Ur5Stiffness() { return (Eigen::VectorXd(6) << 700, 1400, 800, 600, 1000, 100).finished(); }
Eigen::VectorXd Ur5Damping() { return (Eigen::VectorXd(6) << 1.9, 4.4, 2.1, 1.0, 1.3, 0.1).finished(); }
Eigen::VectorXd Ur5Pose() { return (Eigen::VectorXd(6) << -0.8, -1.9, 1.9, -1.6, -1.57, 0.0).finished(); }

// PD loops, as drives are tuned by default.
util::MotorServos Servos(double bandwidth_hz) {
  util::MotorServos servo{Eigen::VectorXd::Constant(6, bandwidth_hz), Eigen::VectorXd::Constant(6, 0.7),
                          Eigen::VectorXd(6), Eigen::VectorXd::Zero(6)};
  for (Eigen::Index j = 0; j < 6; ++j) {
    servo.rotor_inertia_kgm2[j] = util::DefaultRotorInertia(Ur5Stiffness()[j], bandwidth_hz);
  }
  return servo;
}

// A PD loop's stiffness, J_m ω², from the promised bandwidth.
Eigen::VectorXd ServoStiffness(const util::MotorServos& servo) {
  const Eigen::ArrayXd omega = 2.0 * M_PI * servo.bandwidth_hz.array();
  return (servo.rotor_inertia_kgm2.array() * omega.square()).matrix();
}

// About 2 % of each joint's gravity torque at Ur5Pose.
util::LinkFriction Friction() {
  return {(Eigen::VectorXd(6) << 0.3, 1.2, 0.5, 0.05, 0.02, 0.01).finished(), Eigen::VectorXd::Constant(6, 0.05),
          1e-3};
}

util::SoftZone SoftZone() { return {Eigen::VectorXd::Constant(6, 0.4), Eigen::VectorXd::Constant(6, 0.002)}; }

ElasticJointArm Ur5Arm(const std::function<void(ElasticJoints&)>& effects) {
  ElasticJoints joints{Ur5Stiffness(), Ur5Damping(), Eigen::VectorXd::Constant(6, 300.0)};
  effects(joints);
  return ElasticJointArm(util::Dynamics(ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf")), joints);
}

// `rest` samples at `start`, a quintic to start + `move` over `move_samples`,
// then `hold` samples at the end.
RowMajorMatrixXd QuinticCommand(const Eigen::VectorXd& start, const Eigen::VectorXd& move, int rest, int move_samples,
                                int hold) {
  RowMajorMatrixXd command(rest + move_samples + hold, start.size());
  for (Eigen::Index i = 0; i < command.rows(); ++i) {
    const double u = std::clamp(static_cast<double>(i - rest) / move_samples, 0.0, 1.0);
    command.row(i) = (start + u * u * u * (10.0 - 15.0 * u + 6.0 * u * u) * move).transpose();
  }
  return command;
}

RowMajorMatrixXd Move() {
  const Eigen::VectorXd move = (Eigen::VectorXd(6) << 0.3, -0.2, 0.25, 0.1, -0.2, 0.4).finished();
  return QuinticCommand(Ur5Pose(), move, 5, 250, 250);
}

// Each effect with the steps per millisecond it is played at: friction's
// smooth sign turns over within a few mrad/s, which a reversing link
// crosses in a fraction of a millisecond, so that its arm takes steps of
// 0.125 ms (ElasticArm does); a servo's and a soft zone's laws are smooth
// and the arm's usual 0.5 ms resolves them. And how little halving that
// step may change the link angles, rad, against moves of 0.1 to 0.4 rad.
struct EffectCase {
  const char* name;
  std::function<void(ElasticJoints&)> effects;
  int steps = 2;
  double change_rad = 1e-7;
};

const EffectCase kEffectCases[] = {
    {"Servo", [](ElasticJoints& j) { j.servo = Servos(30.0); }},
    {"Friction", [](ElasticJoints& j) { j.friction = Friction(); }, 8, 1e-6},
    {"SoftZone", [](ElasticJoints& j) { j.soft_zone = SoftZone(); }},
    {"All",
     [](ElasticJoints& j) {
       j.servo = Servos(30.0);
       j.friction = Friction();
       j.soft_zone = SoftZone();
     },
     8, 1e-6},
};

std::string EffectCaseName(const ::testing::TestParamInfo<EffectCase>& info) { return info.param.name; }

class ElasticArmEffects : public ::testing::TestWithParam<EffectCase> {};

INSTANTIATE_TEST_SUITE_P(Effects, ElasticArmEffects, ::testing::ValuesIn(kEffectCases), EffectCaseName);

// Catches a start off rest: a PD servo's motor not standing off its
// command by what it carries over its stiffness (or an equilibrium that
// leaves that out), friction that acts at rest, a soft spring the
// equilibrium solves differently from the run.
TEST_P(ElasticArmEffects, StartsAtRestAndStaysThere) {
  const ElasticJointArm arm = Ur5Arm(GetParam().effects);
  util::DynamicsWorkspace ws(arm.dynamics().model());
  const Eigen::VectorXd rest = arm.StaticEquilibrium(Ur5Pose(), ws);
  RowMajorMatrixXd command(300, 6);
  command.rowwise() = Ur5Pose().transpose();
  const util::ElasticArmRun run = arm.Simulate(command, kSampleTimeS, 2, std::nullopt, ws);
  EXPECT_LT((run.link_angles_rad.rowwise() - rest.transpose()).cwiseAbs().maxCoeff(), 1e-11);
  EXPECT_LT(run.link_velocities_rad_s.cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_LT((run.motor_angles_rad.rowwise() - run.motor_angles_rad.row(0)).cwiseAbs().maxCoeff(), 1e-11);
  // The springs carry gravity; a PD loop carries the springs by its error.
  const Eigen::VectorXd gravity = -arm.dynamics().GetGravityTorque(rest, ws, Eigen::Vector3d(0.0, 0.0, -9.81));
  EXPECT_LT((run.joint_torques_nm.row(0).transpose() - gravity).cwiseAbs().maxCoeff(), 1e-8);
  if (arm.joints().servo) {
    const Eigen::VectorXd error = (command.row(0) - run.motor_angles_rad.row(0)).transpose();
    EXPECT_LT((ServoStiffness(*arm.joints().servo).cwiseProduct(error) - gravity).cwiseAbs().maxCoeff(), 1e-8);
    EXPECT_GT(error.cwiseAbs().maxCoeff(), 1e-4);
  } else {
    EXPECT_EQ(run.motor_angles_rad, command);
  }
}

// Catches an effect the fixed step does not resolve (friction's smooth sign
// too steep for the step, the servo's mode beyond it): halving the step
// must leave the run where it was, to far below the move's own size.
TEST_P(ElasticArmEffects, HalvingTheStepChangesTheRunByLittle) {
  const ElasticJointArm arm = Ur5Arm(GetParam().effects);
  util::DynamicsWorkspace ws(arm.dynamics().model());
  const RowMajorMatrixXd command = Move();
  const int steps = GetParam().steps;
  const util::ElasticArmRun coarse = arm.Simulate(command, kSampleTimeS, steps, std::nullopt, ws);
  const util::ElasticArmRun fine = arm.Simulate(command, kSampleTimeS, 2 * steps, std::nullopt, ws);
  const double change = (coarse.link_angles_rad - fine.link_angles_rad).cwiseAbs().maxCoeff();
  const double motor_change = (coarse.motor_angles_rad - fine.motor_angles_rad).cwiseAbs().maxCoeff();
  // A micrometre at the tool or less: far below anything a recording
  // resolves.
  EXPECT_LT(change, GetParam().change_rad);
  EXPECT_LT(motor_change, GetParam().change_rad);
}

// Catches an effect whose neutral value is not the arm without it: a soft
// zone of ratio 1 is the cubic spring, friction of zeros no friction.
TEST(ElasticArmEffects, NeutralEffectsGiveTheArmWithoutThem) {
  const RowMajorMatrixXd command = Move();
  const ElasticJointArm plain = Ur5Arm([](ElasticJoints&) {});
  util::DynamicsWorkspace plain_ws(plain.dynamics().model());
  const util::ElasticArmRun reference = plain.Simulate(command, kSampleTimeS, 2, std::nullopt, plain_ws);
  for (const auto& effects : std::initializer_list<std::function<void(ElasticJoints&)>>{
           [](ElasticJoints& j) { j.soft_zone = util::SoftZone{Eigen::VectorXd::Ones(6), Eigen::VectorXd::Ones(6)}; },
           [](ElasticJoints& j) { j.friction = util::LinkFriction{Eigen::VectorXd::Zero(6), Eigen::VectorXd::Zero(6)}; },
       }) {
    const ElasticJointArm arm = Ur5Arm(effects);
    util::DynamicsWorkspace ws(arm.dynamics().model());
    const util::ElasticArmRun run = arm.Simulate(command, kSampleTimeS, 2, std::nullopt, ws);
    EXPECT_LT((run.link_angles_rad - reference.link_angles_rad).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((run.joint_torques_nm - reference.joint_torques_nm).cwiseAbs().maxCoeff(), 1e-8);
    EXPECT_EQ(run.motor_angles_rad, command);
  }
}

// Catches a servo whose motor ignores its load or rings: a PD loop is
// passive, so the arm settles after a move, each motor where its error
// carries its spring, and an integral brings a (damped) joint's motor
// back onto the command.
TEST(ElasticArmEffects, TheServosMotorsSettleWhereTheirLoopsCarryTheirLoads) {
  const ElasticJointArm arm = Ur5Arm([](ElasticJoints& j) {
    j.servo = Servos(30.0);
    j.servo->integral_ratio[1] = 0.05;
    // Each joint alone damped at about 30 % of critical at Ur5Pose, so that
    // the arm comes to rest within the hold.
    j.damping_nms_rad << 14.0, 33.0, 15.7, 7.2, 9.5, 0.8;
  });
  util::DynamicsWorkspace ws(arm.dynamics().model());
  const RowMajorMatrixXd command = QuinticCommand(Ur5Pose(), Eigen::VectorXd::Constant(6, 0.2), 5, 250, 3000);
  const util::ElasticArmRun run = arm.Simulate(command, kSampleTimeS, 2, std::nullopt, ws);
  const Eigen::VectorXd error = (command.bottomRows(1) - run.motor_angles_rad.bottomRows(1)).transpose();
  const Eigen::VectorXd carried = run.joint_torques_nm.bottomRows(1).transpose();
  EXPECT_LT(run.link_velocities_rad_s.bottomRows(1).cwiseAbs().maxCoeff(), 1e-6);
  const Eigen::VectorXd stiffness = ServoStiffness(*arm.joints().servo);
  for (const Eigen::Index j : {0, 2, 3, 4, 5}) {
    EXPECT_NEAR(stiffness[j] * error[j], carried[j], 1e-5 + 1e-6 * std::abs(carried[j])) << "joint " << j;
  }
  EXPECT_GT(std::abs(carried[2]), 10.0);  // the elbow's error carries a load
  EXPECT_LT(std::abs(error[1]), 1e-6);
  EXPECT_GT(std::abs(carried[1]), 5.0);  // the shoulder's integral carries one
}

struct BadEffect {
  const char* name;
  std::function<void(ElasticJoints&)> effects;
  std::string message;
  std::string field;
};

class ElasticArmEffectsRefuse : public ::testing::TestWithParam<BadEffect> {};

// Catches an effect's value taken without a check, or refused under
// another argument's name.
TEST_P(ElasticArmEffectsRefuse, NamingTheArgument) {
  ExpectInvalidArgument([&] { (void)Ur5Arm(GetParam().effects); }, GetParam().message, GetParam().field);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ElasticArmEffectsRefuse,
    ::testing::Values(
        BadEffect{"BandwidthZero",
                  [](ElasticJoints& j) {
                    j.servo = Servos(30.0);
                    j.servo->bandwidth_hz[2] = 0.0;
                  },
                  "servo_bandwidth_hz must be finite and positive", "servo_bandwidth_hz"},
        BadEffect{"BandwidthLength",
                  [](ElasticJoints& j) {
                    j.servo = Servos(30.0);
                    j.servo->bandwidth_hz = Eigen::VectorXd::Ones(5);
                  },
                  "servo_bandwidth_hz must have shape (6,); got (5,)", "servo_bandwidth_hz"},
        BadEffect{"DampingRatioNaN",
                  [](ElasticJoints& j) {
                    j.servo = Servos(30.0);
                    j.servo->damping_ratio[0] = kNaN;
                  },
                  "servo_damping_ratio must be finite and positive", "servo_damping_ratio"},
        BadEffect{"RotorInertiaNegative",
                  [](ElasticJoints& j) {
                    j.servo = Servos(30.0);
                    j.servo->rotor_inertia_kgm2[1] = -1.0;
                  },
                  "rotor_inertia_kgm2 must be finite and positive", "rotor_inertia_kgm2"},
        BadEffect{"IntegralAboveOne",
                  [](ElasticJoints& j) {
                    j.servo = Servos(30.0);
                    j.servo->integral_ratio[1] = 1.5;
                  },
                  "servo_integral_ratio must be finite and in [0, 1]", "servo_integral_ratio"},
        BadEffect{"CoulombNegative",
                  [](ElasticJoints& j) {
                    j.friction = Friction();
                    j.friction->coulomb_nm[3] = -0.1;
                  },
                  "coulomb_nm must be finite and non-negative", "coulomb_nm"},
        BadEffect{"ViscousInfinite",
                  [](ElasticJoints& j) {
                    j.friction = Friction();
                    j.friction->viscous_nms_rad[3] = kInf;
                  },
                  "viscous_nms_rad must be finite and non-negative", "viscous_nms_rad"},
        BadEffect{"SignVelocityZero",
                  [](ElasticJoints& j) {
                    j.friction = Friction();
                    j.friction->sign_velocity_rad_s = 0.0;
                  },
                  "coulomb_velocity_rad_s must be finite and positive", "coulomb_velocity_rad_s"},
        BadEffect{"SoftRatioZero",
                  [](ElasticJoints& j) {
                    j.soft_zone = SoftZone();
                    j.soft_zone->ratio[4] = 0.0;
                  },
                  "soft_zone_ratio must be finite and in (0, 1]", "soft_zone_ratio"},
        BadEffect{"SoftRatioAboveOne",
                  [](ElasticJoints& j) {
                    j.soft_zone = SoftZone();
                    j.soft_zone->ratio[4] = 1.01;
                  },
                  "soft_zone_ratio must be finite and in (0, 1]", "soft_zone_ratio"},
        BadEffect{"SoftWidthZero",
                  [](ElasticJoints& j) {
                    j.soft_zone = SoftZone();
                    j.soft_zone->width_rad[0] = 0.0;
                  },
                  "soft_zone_width_rad must be finite and positive", "soft_zone_width_rad"}),
    [](const ::testing::TestParamInfo<BadEffect>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::testing
