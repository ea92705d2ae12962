// The elastic-joint arm against closed forms: the linearised planar arm
// solved exactly, energy kept without damping, the integrator's order, the
// static equilibrium and the accelerometer at rest, with linear springs and
// with springs that harden under load; and its argument checks.

#include "vantrel/util/elastic_joint_arm.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <pinocchio/algorithm/energy.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/rnea.hpp>
#include <pinocchio/parsers/urdf.hpp>
#include <unsupported/Eigen/MatrixFunctions>

#include "test_support.h"

namespace vantrel::testing {
namespace {

using util::ElasticJointArm;
using util::RowMajorMatrixXd;

constexpr double kSampleTimeS = 0.001;

ElasticJointArm PlanarElasticArm(const Eigen::Vector2d& stiffness, const Eigen::Vector2d& damping) {
  return ElasticJointArm(util::Dynamics(PlanarArm::UrdfPath()), {stiffness, damping});
}

Eigen::VectorXd Ur5Stiffness() { return (Eigen::VectorXd(6) << 700, 1400, 800, 600, 1000, 100).finished(); }

ElasticJointArm Ur5ElasticArm(const Eigen::VectorXd& damping,
                              const std::optional<Eigen::VectorXd>& hardening = std::nullopt,
                              const std::optional<util::SoftZone>& soft_zone = std::nullopt) {
  util::ElasticJoints joints{Ur5Stiffness(), damping, hardening};
  joints.soft_zone = soft_zone;
  return ElasticJointArm(util::Dynamics(ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf")), joints);
}

Eigen::VectorXd Ur5Damping() {
  Eigen::VectorXd damping(6);
  damping << 1.9, 4.4, 2.1, 1.0, 1.3, 0.1;
  return damping;
}

// The springs of the UR5 with linear springs and with springs that harden:
// at 500 /rad² the tangent stiffness of the elbow, stretched 17 mrad by the
// arm's weight at Ur5Pose, is 1.45 times its K. Soft about zero, a third
// as stiff there, over 3 mrad: the lighter joints' stretches lie within it.
struct SpringCase {
  const char* name;
  std::optional<Eigen::VectorXd> hardening_rad2;
  std::optional<util::SoftZone> soft_zone = std::nullopt;
};

const SpringCase kSpringCases[] = {
    {"Linear", std::nullopt},
    {"Hardening", Eigen::VectorXd::Constant(6, 500.0)},
    {"SoftZone", Eigen::VectorXd::Constant(6, 500.0),
     util::SoftZone{Eigen::VectorXd::Constant(6, 1.0 / 3.0), Eigen::VectorXd::Constant(6, 0.003)}},
};

std::string SpringCaseName(const ::testing::TestParamInfo<SpringCase>& info) { return info.param.name; }

// What the springs transmit at their stretches, written from the law, not
// from the arm: K (δ + c δ³), less K (1 − r) w (√π/2) erf(δ/w) when soft.
Eigen::VectorXd SpringTorque(const ElasticJointArm& arm, const Eigen::VectorXd& stretch) {
  const Eigen::VectorXd& k = arm.joints().stiffness_nm_rad;
  Eigen::VectorXd torque = k.cwiseProduct(stretch);
  if (arm.joints().hardening_rad2) {
    const Eigen::VectorXd cube = stretch.array().cube();
    torque = k.cwiseProduct(stretch + arm.joints().hardening_rad2->cwiseProduct(cube));
  }
  if (const auto& soft = arm.joints().soft_zone) {
    for (Eigen::Index j = 0; j < stretch.size(); ++j) {
      const double w = soft->width_rad[j];
      torque[j] -= k[j] * (1.0 - soft->ratio[j]) * w * 0.5 * std::sqrt(M_PI) * std::erf(stretch[j] / w);
    }
  }
  return torque;
}

// Their potential energy, Σ K (δ²/2 + c δ⁴/4), less, when soft,
// K (1 − r) w (√π/2) ∫₀^δ erf(x/w) dx = K (1 − r) w (√π/2) [δ erf(δ/w) +
// w (exp(−δ²/w²) − 1)/√π].
double SpringEnergy(const ElasticJointArm& arm, const Eigen::VectorXd& stretch) {
  const Eigen::ArrayXd k = arm.joints().stiffness_nm_rad.array(), d2 = stretch.array().square();
  const Eigen::ArrayXd c =
      arm.joints().hardening_rad2.value_or(Eigen::VectorXd::Zero(stretch.size())).array();
  double energy = (k * (0.5 * d2 + 0.25 * c * d2.square())).sum();
  if (const auto& soft = arm.joints().soft_zone) {
    for (Eigen::Index j = 0; j < stretch.size(); ++j) {
      const double w = soft->width_rad[j], d = stretch[j];
      const double integral = d * std::erf(d / w) + w * (std::exp(-d * d / (w * w)) - 1.0) / std::sqrt(M_PI);
      energy -= k[j] * (1.0 - soft->ratio[j]) * w * 0.5 * std::sqrt(M_PI) * integral;
    }
  }
  return energy;
}

Eigen::VectorXd Ur5Pose() {
  Eigen::VectorXd q(6);
  q << -0.8, -1.9, 1.9, -1.6, -1.57, 0.0;
  return q;
}

// `rest` samples at `start`, a quintic to start + `move` over `move_samples`,
// then `hold` samples at the end.
RowMajorMatrixXd QuinticCommand(const Eigen::VectorXd& start, const Eigen::VectorXd& move, int rest, int move_samples,
                                int hold) {
  RowMajorMatrixXd command(rest + move_samples + hold, start.size());
  for (Eigen::Index i = 0; i < command.rows(); ++i) {
    const double u = std::clamp(static_cast<double>(i - rest) / move_samples, 0.0, 1.0);
    const double s = u * u * u * (10.0 - 15.0 * u + 6.0 * u * u);
    command.row(i) = (start + s * move).transpose();
  }
  return command;
}

TEST(ElasticJointArm, SmallMotionOfThePlanarArmIsItsLinearisedSystemSolvedExactly) {
  // Joints about z in a horizontal plane: gravity does no work, and a motion
  // of 1e-5 rad leaves the mass matrix constant to 1e-5 of itself (the
  // difference grows with the square of the motion: 1e-8 rad at 1e-4).
  const Eigen::Vector2d stiffness(40.0, 25.0), damping(0.2, 0.1), q0(0.3, 1.1);
  const ElasticJointArm arm = PlanarElasticArm(stiffness, damping);
  util::DynamicsWorkspace ws(arm.dynamics().model());
  const RowMajorMatrixXd command = QuinticCommand(q0, Eigen::Vector2d(1e-5, -0.6e-5), 10, 50, 600);
  const util::ElasticArmRun run = arm.Simulate(command, kSampleTimeS, 2, std::nullopt, ws);

  // Augmented state (x, ẋ, u, u̇) with u held linearly: one matrix
  // exponential per interval steps it exactly.
  const Eigen::Matrix2d mass_inverse = PlanarArm::MassMatrix(q0).inverse();
  Eigen::Matrix<double, 8, 8> system = Eigen::Matrix<double, 8, 8>::Zero();
  system.block<2, 2>(0, 2).setIdentity();
  system.block<2, 2>(2, 0) = -mass_inverse * stiffness.asDiagonal();
  system.block<2, 2>(2, 2) = -mass_inverse * damping.asDiagonal();
  system.block<2, 2>(2, 4) = mass_inverse * stiffness.asDiagonal();
  system.block<2, 2>(2, 6) = mass_inverse * damping.asDiagonal();
  system.block<2, 2>(4, 6).setIdentity();
  const Eigen::Matrix<double, 8, 8> transition = (system * kSampleTimeS).exp();
  Eigen::Matrix<double, 8, 1> state = Eigen::Matrix<double, 8, 1>::Zero();
  double largest_rad = 0.0;
  for (Eigen::Index i = 0; i < command.rows(); ++i) {
    const Eigen::Vector2d expected = q0 + state.head<2>();
    EXPECT_NEAR(run.link_angles_rad(i, 0), expected[0], 3e-10) << "sample " << i;
    EXPECT_NEAR(run.link_angles_rad(i, 1), expected[1], 3e-10) << "sample " << i;
    largest_rad = std::max(largest_rad, state.head<2>().cwiseAbs().maxCoeff());
    if (i + 1 == command.rows()) break;
    state.segment<2>(4) = (command.row(i).transpose() - q0);
    state.segment<2>(6) = (command.row(i + 1) - command.row(i)).transpose() / kSampleTimeS;
    state = transition * state;
  }
  EXPECT_GT(largest_rad, 0.9e-5);  // the motion is there to be compared
}

class ElasticJointArmSprings : public ::testing::TestWithParam<SpringCase> {};

INSTANTIATE_TEST_SUITE_P(Springs, ElasticJointArmSprings, ::testing::ValuesIn(kSpringCases), SpringCaseName);

TEST_P(ElasticJointArmSprings, KeepsTheEnergyOfTheUndampedArmUnderGravity) {
  const ElasticJointArm arm =
      Ur5ElasticArm(Eigen::VectorXd::Zero(6), GetParam().hardening_rad2, GetParam().soft_zone);
  util::DynamicsWorkspace ws(arm.dynamics().model());
  // A ramp over the first interval, then a constant command: from then on
  // nothing does work on the links.
  Eigen::VectorXd kick(6);
  kick << 0.01, -0.02, 0.015, 0.01, -0.01, 0.02;
  RowMajorMatrixXd command = RowMajorMatrixXd::Zero(1500, 6);
  command.row(0) = Ur5Pose().transpose();
  for (Eigen::Index i = 1; i < command.rows(); ++i) command.row(i) = (Ur5Pose() + kick).transpose();
  const util::ElasticArmRun run = arm.Simulate(command, kSampleTimeS, 4, std::nullopt, ws);

  pinocchio::Model model;
  pinocchio::urdf::buildModel(ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf"), model);
  pinocchio::Data data(model);
  auto energy = [&](Eigen::Index i) {
    const Eigen::VectorXd q = run.link_angles_rad.row(i).transpose();
    const Eigen::VectorXd v = run.link_velocities_rad_s.row(i).transpose();
    const Eigen::VectorXd stretch = command.row(i).transpose() - q;
    return pinocchio::computeKineticEnergy(model, data, q, v) + pinocchio::computePotentialEnergy(model, data, q) +
           SpringEnergy(arm, stretch);
  };
  const double start = energy(1);
  double largest_kinetic = 0.0;
  for (Eigen::Index i = 1; i < command.rows(); ++i) {
    EXPECT_NEAR(energy(i), start, 1e-9 * std::abs(start)) << "sample " << i;
    largest_kinetic = std::max(largest_kinetic, pinocchio::computeKineticEnergy(
                                                    model, data, run.link_angles_rad.row(i).transpose(),
                                                    run.link_velocities_rad_s.row(i).transpose()));
  }
  EXPECT_GT(largest_kinetic, 1e-3);
}

TEST(ElasticJointArm, HalvingTheStepShrinksItsErrorAsAFourthOrderMethod) {
  Eigen::VectorXd damping(6);
  damping << 1.9, 4.4, 2.1, 1.0, 1.3, 0.1;
  const ElasticJointArm arm = Ur5ElasticArm(damping);
  util::DynamicsWorkspace ws(arm.dynamics().model());
  Eigen::VectorXd move(6);
  move << 0.3, -0.2, 0.25, 0.1, -0.2, 0.4;
  // Steps of 10 and 5 ms against 0.625 ms, where the stiffest mode turns
  // through 0.8 rad per step at the longest.
  const RowMajorMatrixXd command = QuinticCommand(Ur5Pose(), move, 5, 40, 100);
  const double period_s = 0.01;
  auto angles = [&](int steps) { return arm.Simulate(command, period_s, steps, std::nullopt, ws).link_angles_rad; };
  const RowMajorMatrixXd reference = angles(16);
  const double coarse = (angles(1) - reference).cwiseAbs().maxCoeff();
  const double fine = (angles(2) - reference).cwiseAbs().maxCoeff();
  EXPECT_GT(coarse / fine, 10.0) << coarse << " " << fine;
  EXPECT_LT(coarse / fine, 24.0) << coarse << " " << fine;
}

TEST_P(ElasticJointArmSprings, StartsAtRestInStaticEquilibriumAndItsAccelerometerReadsGravity) {
  const ElasticJointArm arm = Ur5ElasticArm(Ur5Damping(), GetParam().hardening_rad2, GetParam().soft_zone);
  util::DynamicsWorkspace ws(arm.dynamics().model());
  const Eigen::VectorXd rest = arm.StaticEquilibrium(Ur5Pose(), ws);
  const Eigen::VectorXd gravity = arm.dynamics().GetGravityTorque(rest, ws, Eigen::Vector3d(0.0, 0.0, -9.81));
  // The springs balance the torque gravity exerts.
  const Eigen::VectorXd spring = SpringTorque(arm, Ur5Pose() - rest);
  EXPECT_LT((spring + gravity).cwiseAbs().maxCoeff(), 1e-9);
  EXPECT_GT((Ur5Pose() - rest).cwiseAbs().maxCoeff(), 1e-3);

  RowMajorMatrixXd command(200, 6);
  command.rowwise() = Ur5Pose().transpose();
  const util::AccelerometerMount mount{0.0025, Eigen::Vector3d(0.05, 0.0, 0.0)};
  const util::ElasticArmRun run = arm.Simulate(command, kSampleTimeS, 2, mount, ws);
  EXPECT_LT((run.link_angles_rad.rowwise() - rest.transpose()).cwiseAbs().maxCoeff(), 1e-12);
  EXPECT_LT(run.link_velocities_rad_s.cwiseAbs().maxCoeff(), 1e-10);
  // Readings at 0, 2.5, …, 197.5 ms: the command ends at 199 ms.
  ASSERT_EQ(run.accelerometer_m_s2.rows(), 80);
  const util::RowMajorMatrixXd tcp = arm.dynamics().GetTransformationMatrix(rest, ws);
  const Eigen::Vector3d expected = tcp.block(0, 0, 3, 3).transpose() * Eigen::Vector3d(0.0, 0.0, 9.81);
  for (Eigen::Index k = 0; k < run.accelerometer_m_s2.rows(); ++k) {
    EXPECT_LT((run.accelerometer_m_s2.row(k).transpose() - expected).cwiseAbs().maxCoeff(), 1e-8) << k;
  }
}

TEST(ElasticJointArm, ASingleSampleIsTheEquilibriumWithOneReading) {
  const ElasticJointArm arm = PlanarElasticArm({40.0, 25.0}, {0.2, 0.1});
  util::DynamicsWorkspace ws(arm.dynamics().model());
  const RowMajorMatrixXd command = Eigen::RowVector2d(0.3, 1.1);
  const util::ElasticArmRun run = arm.Simulate(command, kSampleTimeS, 2, util::AccelerometerMount{}, ws);
  EXPECT_EQ(run.link_angles_rad, command);
  EXPECT_EQ(run.accelerometer_m_s2.rows(), 1);
  EXPECT_EQ(run.tool_positions_m.rows(), 1);
}

TEST(ElasticJointArm, RefusesJointsThatCannotCarryTheArm) {
  Eigen::VectorXd soft = Eigen::VectorXd::Constant(6, 1.0);
  const ElasticJointArm arm(util::Dynamics(ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf")),
                            {soft, Eigen::VectorXd::Zero(6)});
  util::DynamicsWorkspace ws(arm.dynamics().model());
  ExpectNativeError([&] { arm.StaticEquilibrium(Ur5Pose(), ws); }, native::ErrorCode::NotConverged,
                    "no static equilibrium under command_rad: the joints are too soft to carry the arm",
                    "stiffness_nm_rad");
}

struct BadArgument {
  const char* name;
  std::function<void()> call;
  std::string message;
  std::string field;
};

class ElasticJointArmRefuses : public ::testing::TestWithParam<BadArgument> {};

TEST_P(ElasticJointArmRefuses, NamingTheArgument) {
  ExpectInvalidArgument(GetParam().call, GetParam().message, GetParam().field);
}

void SimulatePlanar(const RowMajorMatrixXd& command, double period_s, int steps,
                    std::optional<util::AccelerometerMount> mount = std::nullopt) {
  const ElasticJointArm arm = PlanarElasticArm({40.0, 25.0}, {0.2, 0.1});
  util::DynamicsWorkspace ws(arm.dynamics().model());
  arm.Simulate(command, period_s, steps, mount, ws);
}

const RowMajorMatrixXd kPlanarCommand = RowMajorMatrixXd::Zero(3, 2);

INSTANTIATE_TEST_SUITE_P(
    Arguments, ElasticJointArmRefuses,
    ::testing::Values(
        BadArgument{"StiffnessLength",
                    [] {
                      (void)ElasticJointArm(util::Dynamics(PlanarArm::UrdfPath()),
                                            {Eigen::Vector3d(1, 1, 1), Eigen::Vector2d(0, 0)});
                    },
                    "stiffness_nm_rad must have shape (2,); got (3,)", "stiffness_nm_rad"},
        BadArgument{"StiffnessZero", [] { PlanarElasticArm({40.0, 0.0}, {0.2, 0.1}); },
                    "stiffness_nm_rad must be finite and positive", "stiffness_nm_rad"},
        BadArgument{"DampingNegative", [] { PlanarElasticArm({40.0, 25.0}, {0.2, -0.1}); },
                    "damping_nms_rad must be finite and non-negative", "damping_nms_rad"},
        BadArgument{"DampingNaN", [] { PlanarElasticArm({40.0, 25.0}, {kNaN, 0.1}); },
                    "damping_nms_rad must be finite and non-negative", "damping_nms_rad"},
        BadArgument{"HardeningLength",
                    [] {
                      (void)ElasticJointArm(util::Dynamics(PlanarArm::UrdfPath()),
                                            {Eigen::Vector2d(40, 25), Eigen::Vector2d(0, 0), Eigen::VectorXd::Zero(1)});
                    },
                    "hardening_rad2 must have shape (2,); got (1,)", "hardening_rad2"},
        BadArgument{"HardeningNegative",
                    [] {
                      (void)ElasticJointArm(util::Dynamics(PlanarArm::UrdfPath()),
                                            {Eigen::Vector2d(40, 25), Eigen::Vector2d(0, 0), Eigen::Vector2d(1, -1)});
                    },
                    "hardening_rad2 must be finite and non-negative", "hardening_rad2"},
        BadArgument{"HardeningInfinite",
                    [] {
                      (void)ElasticJointArm(util::Dynamics(PlanarArm::UrdfPath()),
                                            {Eigen::Vector2d(40, 25), Eigen::Vector2d(0, 0), Eigen::Vector2d(kInf, 0)});
                    },
                    "hardening_rad2 must be finite and non-negative", "hardening_rad2"},
        BadArgument{"CommandColumns", [] { SimulatePlanar(RowMajorMatrixXd::Zero(3, 3), 0.001, 2); },
                    "command_rad must have shape (N, 2); got (3, 3)", "command_rad"},
        BadArgument{"CommandEmpty", [] { SimulatePlanar(RowMajorMatrixXd::Zero(0, 2), 0.001, 2); },
                    "command_rad must have shape (N, 2); got (0, 2)", "command_rad"},
        BadArgument{"CommandInfinite",
                    [] {
                      RowMajorMatrixXd command = kPlanarCommand;
                      command(2, 1) = kInf;
                      SimulatePlanar(command, 0.001, 2);
                    },
                    "command_rad must be finite", "command_rad"},
        BadArgument{"PeriodZero", [] { SimulatePlanar(kPlanarCommand, 0.0, 2); },
                    "sample_time_s must be finite and positive", "sample_time_s"},
        BadArgument{"StepsZero", [] { SimulatePlanar(kPlanarCommand, 0.001, 0); },
                    "steps_per_sample must be between 1 and 1000", "steps_per_sample"},
        BadArgument{"StepsTooMany", [] { SimulatePlanar(kPlanarCommand, 0.001, 1001); },
                    "steps_per_sample must be between 1 and 1000", "steps_per_sample"},
        BadArgument{"AccelerometerPeriod",
                    [] { SimulatePlanar(kPlanarCommand, 0.001, 2, util::AccelerometerMount{kNaN, {0, 0, 0}}); },
                    "accelerometer.sample_time_s must be finite and positive", "accelerometer.sample_time_s"},
        BadArgument{"AccelerometerOffset",
                    [] { SimulatePlanar(kPlanarCommand, 0.001, 2, util::AccelerometerMount{0.001, {0, kInf, 0}}); },
                    "accelerometer.offset_m must be finite", "accelerometer.offset_m"}),
    [](const ::testing::TestParamInfo<BadArgument>& info) { return std::string(info.param.name); });


// The joints' effects: a motor behind a position servo, link friction and
// springs soft about zero. What each must keep of the arm without it, that
// the integration resolves them, and their refusals. The servo's poles,
// Coulomb friction's stopping and the soft spring's torque are checked
// against SciPy in the Python tests; the soft spring's energy above.

using util::ElasticJoints;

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

// The arm with `effects`, which it must refuse.
void RefusedEffect(const std::function<void(ElasticJoints&)>& effects) { (void)Ur5Arm(effects); }

// Catches an effect's value taken without a check, or refused under
// another argument's name.
INSTANTIATE_TEST_SUITE_P(
    Effects, ElasticJointArmRefuses,
    ::testing::Values(
        BadArgument{"BandwidthZero",
                    [] {
                      RefusedEffect([](ElasticJoints& j) {
                        j.servo = Servos(30.0);
                        j.servo->bandwidth_hz[2] = 0.0;
                      });
                    },
                    "servo_bandwidth_hz must be finite and positive", "servo_bandwidth_hz"},
        BadArgument{"BandwidthLength",
                    [] {
                      RefusedEffect([](ElasticJoints& j) {
                        j.servo = Servos(30.0);
                        j.servo->bandwidth_hz = Eigen::VectorXd::Ones(5);
                      });
                    },
                    "servo_bandwidth_hz must have shape (6,); got (5,)", "servo_bandwidth_hz"},
        BadArgument{"DampingRatioNaN",
                    [] {
                      RefusedEffect([](ElasticJoints& j) {
                        j.servo = Servos(30.0);
                        j.servo->damping_ratio[0] = kNaN;
                      });
                    },
                    "servo_damping_ratio must be finite and positive", "servo_damping_ratio"},
        BadArgument{"RotorInertiaNegative",
                    [] {
                      RefusedEffect([](ElasticJoints& j) {
                        j.servo = Servos(30.0);
                        j.servo->rotor_inertia_kgm2[1] = -1.0;
                      });
                    },
                    "rotor_inertia_kgm2 must be finite and positive", "rotor_inertia_kgm2"},
        BadArgument{"IntegralAboveOne",
                    [] {
                      RefusedEffect([](ElasticJoints& j) {
                        j.servo = Servos(30.0);
                        j.servo->integral_ratio[1] = 1.5;
                      });
                    },
                    "servo_integral_ratio must be finite and in [0, 1]", "servo_integral_ratio"},
        BadArgument{"CoulombNegative",
                    [] {
                      RefusedEffect([](ElasticJoints& j) {
                        j.friction = Friction();
                        j.friction->coulomb_nm[3] = -0.1;
                      });
                    },
                    "coulomb_nm must be finite and non-negative", "coulomb_nm"},
        BadArgument{"ViscousInfinite",
                    [] {
                      RefusedEffect([](ElasticJoints& j) {
                        j.friction = Friction();
                        j.friction->viscous_nms_rad[3] = kInf;
                      });
                    },
                    "viscous_nms_rad must be finite and non-negative", "viscous_nms_rad"},
        BadArgument{"SignVelocityZero",
                    [] {
                      RefusedEffect([](ElasticJoints& j) {
                        j.friction = Friction();
                        j.friction->sign_velocity_rad_s = 0.0;
                      });
                    },
                    "coulomb_velocity_rad_s must be finite and positive", "coulomb_velocity_rad_s"},
        BadArgument{"SoftRatioZero",
                    [] {
                      RefusedEffect([](ElasticJoints& j) {
                        j.soft_zone = SoftZone();
                        j.soft_zone->ratio[4] = 0.0;
                      });
                    },
                    "soft_zone_ratio must be finite and in (0, 1]", "soft_zone_ratio"},
        BadArgument{"SoftRatioAboveOne",
                    [] {
                      RefusedEffect([](ElasticJoints& j) {
                        j.soft_zone = SoftZone();
                        j.soft_zone->ratio[4] = 1.01;
                      });
                    },
                    "soft_zone_ratio must be finite and in (0, 1]", "soft_zone_ratio"},
        BadArgument{"SoftWidthZero",
                    [] {
                      RefusedEffect([](ElasticJoints& j) {
                        j.soft_zone = SoftZone();
                        j.soft_zone->width_rad[0] = 0.0;
                      });
                    },
                    "soft_zone_width_rad must be finite and positive", "soft_zone_width_rad"}),
    [](const ::testing::TestParamInfo<BadArgument>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::testing
