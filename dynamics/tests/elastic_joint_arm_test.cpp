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

ElasticJointArm Ur5ElasticArm(const Eigen::VectorXd& damping,
                              const std::optional<Eigen::VectorXd>& hardening = std::nullopt,
                              const std::optional<util::SoftZone>& soft_zone = std::nullopt) {
  Eigen::VectorXd stiffness(6);
  stiffness << 700, 1400, 800, 600, 1000, 100;
  util::ElasticJoints joints{stiffness, damping, hardening};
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

}  // namespace
}  // namespace vantrel::testing
