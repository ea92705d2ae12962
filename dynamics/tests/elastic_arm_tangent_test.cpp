// The tangent run against central differences of the plain run, in every
// kind of direction: the joints' parameters, the ten inertial parameters of
// a body (changed in the URDF itself), and perturbations of the command;
// with linear springs, springs that harden, and with every joint effect. Then what it must keep of
// the plain run, the accelerometer's offset, threads, and its refusals.

#include "vantrel/util/elastic_arm_tangent.h"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pinocchio/multibody/model.hpp>
#include <pinocchio/parsers/urdf.hpp>

#include "test_support.h"

namespace vantrel::testing {
namespace {

using util::CommandDirection;
using util::ElasticArmRun;
using util::ElasticArmTangentDirections;
using util::ElasticArmTangentRun;
using util::ElasticJointArm;
using util::ElasticJoints;
using util::JointParameter;
using util::JointParameterDirection;
using util::RowMajorMatrixXd;

constexpr double kSampleTimeS = 0.001;
constexpr int kSteps = 2;
constexpr Eigen::Index kSamples = 160;
constexpr double kPayloadKg = 1.0;
// Readings between the samples and, every fifth, on a step's start.
const util::AccelerometerMount kMount{0.00125, Eigen::Vector3d(0.05, 0.01, -0.02)};

const std::string& Ur5Urdf() {
  static const std::string path = ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf");
  return path;
}

std::string Ur5Text() {
  std::ifstream file(Ur5Urdf());
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

Eigen::VectorXd Ur5Stiffness() { return (Eigen::VectorXd(6) << 700, 1400, 800, 600, 1000, 100).finished(); }
Eigen::VectorXd Ur5Damping() { return (Eigen::VectorXd(6) << 1.9, 4.4, 2.1, 1.0, 1.3, 0.1).finished(); }

util::Dynamics Ur5Dynamics(const std::string& urdf_path) {
  return util::Dynamics(urdf_path, std::nullopt, kPayloadKg, Eigen::Vector3d(0.0, 0.01, 0.03));
}

// A move of every joint, quick enough to swing the arm, then its settling.
RowMajorMatrixXd Command() {
  Eigen::VectorXd start(6), move(6);
  start << -0.8, -1.9, 1.9, -1.6, -1.57, 0.3;
  move << 0.15, -0.1, 0.12, 0.2, -0.15, 0.25;
  RowMajorMatrixXd command(kSamples, 6);
  for (Eigen::Index i = 0; i < kSamples; ++i) {
    const double u = std::clamp((static_cast<double>(i) - 5.0) / 60.0, 0.0, 1.0);
    command.row(i) = (start + u * u * u * (10.0 - 15.0 * u + 6.0 * u * u) * move).transpose();
  }
  return command;
}

// Two perturbations of the command: a bump on the elbow that starts at
// zero, and one on wrist 2 that starts away from it, moving the rest the
// run starts from.
Eigen::VectorXd Signal(bool offset_at_start) {
  Eigen::VectorXd signal(kSamples);
  for (Eigen::Index i = 0; i < kSamples; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(kSamples);
    signal[i] = offset_at_start ? 0.01 * std::cos(7.0 * t) : 0.01 * std::sin(3.1 * t) * std::sin(3.1 * t);
  }
  return signal;
}

// Which spring the arm has, and which directions its tangent run takes.
// kEffects: hardening springs soft about zero, motors behind servos and
// friction on the links, every effect at once.
enum class Springs { kLinear, kHardening, kEffects };
enum class Kind { kJoint, kBody, kCommand };

struct DirectionCase {
  std::string name;
  Springs springs;
  Kind kind;
  // kJoint: the parameter; kBody: the body and its parameter (0 … 9);
  // kCommand: which signal.
  JointParameter parameter = JointParameter::kStiffness;
  Eigen::Index joint = 0;
  Eigen::Index index = 0;
};

ElasticJoints Joints(Springs springs) {
  ElasticJoints joints{Ur5Stiffness(), Ur5Damping()};
  if (springs != Springs::kLinear) joints.hardening_rad2 = Eigen::VectorXd::Constant(6, 300.0);
  if (springs == Springs::kEffects) {
    // The rotors' inertias from the unperturbed springs: a stiffness
    // direction moves the spring alone.
    // PD loops but on the shoulder and wrist 2, which have integrals: both
    // rests, the motor standing off its command and on it.
    util::MotorServos servo{Eigen::VectorXd::Constant(6, 30.0), Eigen::VectorXd::Constant(6, 0.7),
                            Eigen::VectorXd(6), (Eigen::VectorXd(6) << 0, 0.2, 0, 0, 0.2, 0).finished()};
    for (Eigen::Index j = 0; j < 6; ++j) servo.rotor_inertia_kgm2[j] = util::DefaultRotorInertia(Ur5Stiffness()[j], 30.0);
    joints.servo = servo;
    joints.friction = util::LinkFriction{(Eigen::VectorXd(6) << 0.3, 1.2, 0.5, 0.05, 0.02, 0.01).finished(),
                                         Eigen::VectorXd::Constant(6, 0.05), 2e-3};
    joints.soft_zone = util::SoftZone{Eigen::VectorXd::Constant(6, 0.4), Eigen::VectorXd::Constant(6, 0.002)};
  }
  return joints;
}

// Every direction at once; the columns in this order.
const ElasticArmTangentDirections& AllDirections() {
  static const ElasticArmTangentDirections directions{
      {{JointParameter::kStiffness, 1},
       {JointParameter::kStiffness, 5},
       {JointParameter::kHardening, 2},
       {JointParameter::kDamping, 3},
       {JointParameter::kDamping, 0}},
      {2, 5},
      {CommandDirection{2, Signal(false)}, CommandDirection{4, Signal(true)}}};
  return directions;
}

// With the effects, their own parameters too, after the laws' others.
const ElasticArmTangentDirections& Directions(Springs springs) {
  static const ElasticArmTangentDirections with_effects = [] {
    ElasticArmTangentDirections directions = AllDirections();
    for (const JointParameterDirection direction :
         {JointParameterDirection{JointParameter::kCoulomb, 1}, JointParameterDirection{JointParameter::kCoulomb, 3},
          JointParameterDirection{JointParameter::kViscous, 2}, JointParameterDirection{JointParameter::kSoftRatio, 2},
          JointParameterDirection{JointParameter::kSoftWidth, 1},
          JointParameterDirection{JointParameter::kServoBandwidth, 2},
          JointParameterDirection{JointParameter::kServoBandwidth, 1}}) {
      directions.joint_parameters.push_back(direction);
    }
    return directions;
  }();
  return springs == Springs::kEffects ? with_effects : AllDirections();
}

Eigen::Index Column(const DirectionCase& c) {
  const auto& d = Directions(c.springs);
  switch (c.kind) {
    case Kind::kJoint:
      for (std::size_t k = 0; k < d.joint_parameters.size(); ++k) {
        if (d.joint_parameters[k].parameter == c.parameter && d.joint_parameters[k].joint == c.joint) {
          return static_cast<Eigen::Index>(k);
        }
      }
      break;
    case Kind::kBody:
      for (std::size_t b = 0; b < d.body_inertias.size(); ++b) {
        if (d.body_inertias[b] == c.joint) {
          return static_cast<Eigen::Index>(d.joint_parameters.size() + 10 * b) + c.index;
        }
      }
      break;
    case Kind::kCommand:
      return static_cast<Eigen::Index>(d.joint_parameters.size() + 10 * d.body_inertias.size()) + c.index;
  }
  ADD_FAILURE() << "no column for " << c.name;
  return 0;
}

const char* const kBodyLinks[] = {"shoulder_link", "upper_arm_link", "forearm_link",
                                  "wrist_1_link",  "wrist_2_link",   "wrist_3_link"};

// The UR5's URDF with `link`'s inertial replaced by `body` (in the link's
// frame, which is its joint's): written out as a URDF states a body, its
// centre of mass and its inertia about that.
std::string UrdfWithBody(const std::string& link, const pinocchio::Inertia& body) {
  std::string text = Ur5Text();
  const std::size_t at = text.find("<link name=\"" + link + "\">");
  const std::size_t start = text.find("<inertial>", at);
  const std::size_t end = text.find("</inertial>", start) + std::string("</inertial>").size();
  std::ostringstream inertial;
  inertial.precision(17);
  const Eigen::Vector3d c = body.lever();
  const Eigen::Matrix3d i = body.inertia().matrix();
  inertial << "<inertial><mass value=\"" << body.mass() << "\"/><origin rpy=\"0 0 0\" xyz=\"" << c.x() << " "
           << c.y() << " " << c.z() << "\"/><inertia ixx=\"" << i(0, 0) << "\" ixy=\"" << i(0, 1) << "\" ixz=\""
           << i(0, 2) << "\" iyy=\"" << i(1, 1) << "\" iyz=\"" << i(1, 2) << "\" izz=\"" << i(2, 2)
           << "\"/></inertial>";
  return text.replace(start, end - start, inertial.str());
}

// The run of the arm `springs` with one direction moved by `epsilon`.
ElasticArmRun PerturbedRun(const DirectionCase& c, double epsilon, const TemporaryDirectory& scratch) {
  RowMajorMatrixXd command = Command();
  ElasticJoints joints = Joints(c.springs);
  std::string urdf = Ur5Urdf();
  switch (c.kind) {
    case Kind::kJoint:
      if (c.parameter == JointParameter::kStiffness) {
        joints.stiffness_nm_rad[c.joint] += epsilon;
      } else if (c.parameter == JointParameter::kDamping) {
        joints.damping_nms_rad[c.joint] += epsilon;
      } else if (c.parameter == JointParameter::kCoulomb) {
        joints.friction->coulomb_nm[c.joint] += epsilon;
      } else if (c.parameter == JointParameter::kViscous) {
        joints.friction->viscous_nms_rad[c.joint] += epsilon;
      } else if (c.parameter == JointParameter::kSoftRatio) {
        joints.soft_zone->ratio[c.joint] += epsilon;
      } else if (c.parameter == JointParameter::kSoftWidth) {
        joints.soft_zone->width_rad[c.joint] += epsilon;
      } else if (c.parameter == JointParameter::kServoBandwidth) {
        joints.servo->bandwidth_hz[c.joint] += epsilon;
      } else {
        if (!joints.hardening_rad2) joints.hardening_rad2 = Eigen::VectorXd::Zero(6);
        (*joints.hardening_rad2)[c.joint] += epsilon;
      }
      break;
    case Kind::kBody: {
      pinocchio::Model model;
      pinocchio::urdf::buildModel(Ur5Urdf(), model);
      Eigen::Matrix<double, 10, 1> parameters = model.inertias[static_cast<std::size_t>(c.joint + 1)].toDynamicParameters();
      parameters[c.index] += epsilon;
      urdf = scratch.Write("perturbed.urdf",
                           UrdfWithBody(kBodyLinks[c.joint], pinocchio::Inertia::FromDynamicParameters(parameters)));
      break;
    }
    case Kind::kCommand:
      command.col(AllDirections().command_directions[static_cast<std::size_t>(c.index)].joint) +=
          epsilon * AllDirections().command_directions[static_cast<std::size_t>(c.index)].signal_rad;
      break;
  }
  const ElasticJointArm arm(Ur5Dynamics(urdf), joints);
  util::DynamicsWorkspace ws(arm.dynamics().model());
  return arm.Simulate(command, kSampleTimeS, kSteps, kMount, ws);
}

// Row-major flattening: row 3k + i of a [k, 3] signal.
Eigen::VectorXd Flat(const RowMajorMatrixXd& signal) {
  return Eigen::Map<const Eigen::VectorXd>(signal.data(), signal.size());
}

// Steps that move the run well above its rounding (a stiff joint turns a
// rounding of its angle into accelerations a thousand times larger) while
// the differences' own error stays small.
double Step(const DirectionCase& c) {
  switch (c.kind) {
    case Kind::kJoint:
      // The stretch reaches tens of mrad along the move, where each unit of
      // hardening stiffens a spring by a per cent.
      // The effects' parameters by about 1e-4 of their values.
      switch (c.parameter) {
        case JointParameter::kStiffness:
          return 1e-5 * Ur5Stiffness()[c.joint];
        case JointParameter::kDamping:
          return 1e-4 * Ur5Damping()[c.joint];
        case JointParameter::kCoulomb:
        case JointParameter::kViscous:
          return 1e-5;
        case JointParameter::kSoftRatio:
          return 1e-4;
        case JointParameter::kSoftWidth:
          return 2e-7;
        case JointParameter::kServoBandwidth:
          return 3e-4;
        case JointParameter::kHardening:
          return 3e-3;
      }
      return 0.0;
    case Kind::kBody:
      // The light wrist, on its soft spring and barely damped, answers its
      // inertia sharply; the forearm's axial moment barely moves the arm,
      // and a smaller step would leave its difference to rounding.
      return c.joint == 5 ? 1e-6 : 1e-5;
    case Kind::kCommand:
      return 1e-4;
  }
  return 0.0;
}

const ElasticArmTangentRun& TangentRun(Springs springs) {
  static std::map<Springs, ElasticArmTangentRun> runs;
  auto found = runs.find(springs);
  if (found == runs.end()) {
    const ElasticJointArm arm(Ur5Dynamics(Ur5Urdf()), Joints(springs));
    util::DynamicsWorkspace ws(arm.dynamics().model());
    found = runs.emplace(springs, util::SimulateTangent(arm, Command(), kSampleTimeS, kSteps, kMount,
                                                        Directions(springs), ws))
                .first;
  }
  return found->second;
}

class TangentAgainstDifferences : public ::testing::TestWithParam<DirectionCase> {};

// Catches any wrong partial in the variational equations (a sign, a missing
// law term, the wrong stage's linearisation, the accelerometer's terms), a
// wrongly differentiated start, and a column of another direction.
TEST_P(TangentAgainstDifferences, MatchesTheDiscreteRunInEveryOutput) {
  const DirectionCase& c = GetParam();
  TemporaryDirectory scratch;
  const double epsilon = Step(c);
  Eigen::VectorXd accelerometer, tool, angles, motors;
  const bool one_sided = c.kind == Kind::kJoint && c.parameter == JointParameter::kHardening &&
                         c.springs == Springs::kLinear;
  if (one_sided) {
    // Hardening cannot go below zero: a second-order one-sided difference.
    const ElasticArmRun base = PerturbedRun(c, 0.0, scratch), one = PerturbedRun(c, epsilon, scratch),
                        two = PerturbedRun(c, 2.0 * epsilon, scratch);
    auto difference = [&](RowMajorMatrixXd ElasticArmRun::*signal) -> Eigen::VectorXd {
      return (4.0 * Flat(one.*signal) - 3.0 * Flat(base.*signal) - Flat(two.*signal)) / (2.0 * epsilon);
    };
    accelerometer = difference(&ElasticArmRun::accelerometer_m_s2);
    tool = difference(&ElasticArmRun::tool_positions_m);
    angles = difference(&ElasticArmRun::link_angles_rad);
    motors = difference(&ElasticArmRun::motor_angles_rad);
  } else {
    const ElasticArmRun plus = PerturbedRun(c, epsilon, scratch), minus = PerturbedRun(c, -epsilon, scratch);
    accelerometer = (Flat(plus.accelerometer_m_s2) - Flat(minus.accelerometer_m_s2)) / (2.0 * epsilon);
    tool = (Flat(plus.tool_positions_m) - Flat(minus.tool_positions_m)) / (2.0 * epsilon);
    angles = (Flat(plus.link_angles_rad) - Flat(minus.link_angles_rad)) / (2.0 * epsilon);
    motors = (Flat(plus.motor_angles_rad) - Flat(minus.motor_angles_rad)) / (2.0 * epsilon);
  }
  const ElasticArmTangentRun& tangent = TangentRun(c.springs);
  const Eigen::Index column = Column(c);
  const std::pair<const char*, std::pair<Eigen::VectorXd, Eigen::VectorXd>> outputs[] = {
      {"accelerometer", {tangent.accelerometer_sensitivity.col(column), accelerometer}},
      {"tool position", {tangent.tool_position_sensitivity.col(column), tool}},
      {"link angles", {tangent.link_angle_sensitivity.col(column), angles}},
      {"motor angles", {tangent.motor_angle_sensitivity.col(column), motors}},
  };
  // Without a servo the motors are the command: nothing else moves them,
  // and their derivative must then be exactly zero (the one-sided
  // difference's rounding aside).
  const bool motors_still = c.springs != Springs::kEffects && c.kind != Kind::kCommand;
  for (const auto& [name, pair] : outputs) {
    const auto& [analytic, difference] = pair;
    const double scale = difference.cwiseAbs().maxCoeff();
    const double error = (analytic - difference).cwiseAbs().maxCoeff();
    if (motors_still && std::string(name) == "motor angles") {
      EXPECT_LT(scale, 1e-9);
      EXPECT_EQ(analytic.cwiseAbs().maxCoeff(), 0.0);
      continue;
    }
    EXPECT_GT(scale, 0.0) << name;  // the direction moves the output
    EXPECT_LT(error, 1e-6 * scale) << name << ": largest " << scale << ", error " << error;
  }
}

std::vector<DirectionCase> DirectionCases() {
  std::vector<DirectionCase> cases;
  for (const Springs springs : {Springs::kLinear, Springs::kHardening, Springs::kEffects}) {
    const std::string prefix = springs == Springs::kLinear      ? "Linear"
                               : springs == Springs::kHardening ? "Hardening"
                                                                : "Effects";
    auto add = [&](const std::string& name, Kind kind, JointParameter parameter, Eigen::Index joint,
                   Eigen::Index index) { cases.push_back({prefix + name, springs, kind, parameter, joint, index}); };
    add("StiffnessShoulder", Kind::kJoint, JointParameter::kStiffness, 1, 0);
    add("StiffnessWrist3", Kind::kJoint, JointParameter::kStiffness, 5, 0);
    add("HardeningElbow", Kind::kJoint, JointParameter::kHardening, 2, 0);
    add("DampingWrist1", Kind::kJoint, JointParameter::kDamping, 3, 0);
    add("DampingBase", Kind::kJoint, JointParameter::kDamping, 0, 0);
    if (springs == Springs::kEffects) {
      add("CoulombShoulder", Kind::kJoint, JointParameter::kCoulomb, 1, 0);
      add("CoulombWrist1", Kind::kJoint, JointParameter::kCoulomb, 3, 0);
      add("ViscousElbow", Kind::kJoint, JointParameter::kViscous, 2, 0);
      add("SoftRatioElbow", Kind::kJoint, JointParameter::kSoftRatio, 2, 0);
      add("SoftWidthShoulder", Kind::kJoint, JointParameter::kSoftWidth, 1, 0);
      // A PD loop's, whose rest moves with it, and one with an integral.
      add("ServoBandwidthElbow", Kind::kJoint, JointParameter::kServoBandwidth, 2, 0);
      add("ServoBandwidthShoulder", Kind::kJoint, JointParameter::kServoBandwidth, 1, 0);
    }
    add("CommandElbowFromZero", Kind::kCommand, JointParameter::kStiffness, 0, 0);
    add("CommandWrist2FromAnOffset", Kind::kCommand, JointParameter::kStiffness, 0, 1);
    // Every parameter of the forearm; the tool's body, which carries the
    // payload, by its mass, a moment of its mass and an inertia product.
    const char* parameters[] = {"Mass", "MassX", "MassY", "MassZ", "Ixx", "Ixy", "Iyy", "Ixz", "Iyz", "Izz"};
    for (Eigen::Index k = 0; k < 10; ++k) {
      // With the effects, the forearm's mass, a moment and an inertia: the
      // body's terms do not meet the effects' beyond the arm's state.
      if (springs == Springs::kEffects && k != 0 && k != 1 && k != 4) continue;
      add(std::string("Forearm") + parameters[k], Kind::kBody, {}, 2, k);
    }
    for (const Eigen::Index k : {0, 2, 5}) add(std::string("Wrist3") + parameters[k], Kind::kBody, {}, 5, k);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Directions, TangentAgainstDifferences, ::testing::ValuesIn(DirectionCases()),
                         [](const ::testing::TestParamInfo<DirectionCase>& info) { return info.param.name; });

ElasticJointArm Ur5Arm() { return ElasticJointArm(Ur5Dynamics(Ur5Urdf()), Joints(Springs::kHardening)); }

// Catches a tangent that disturbs the run it follows (the shared pinocchio
// data read after the linearisation overwrote it) and a run without
// directions that is not the plain one.
TEST(SimulateTangent, GivesThePlainRunBitForBitWithAndWithoutDirections) {
  const ElasticJointArm arm = Ur5Arm();
  util::DynamicsWorkspace ws(arm.dynamics().model());
  const ElasticArmRun plain = arm.Simulate(Command(), kSampleTimeS, kSteps, kMount, ws);
  for (const ElasticArmTangentDirections& directions : {AllDirections(), ElasticArmTangentDirections{}}) {
    const ElasticArmTangentRun tangent =
        util::SimulateTangent(arm, Command(), kSampleTimeS, kSteps, kMount, directions, ws);
    EXPECT_EQ(tangent.run.link_angles_rad, plain.link_angles_rad);
    EXPECT_EQ(tangent.run.link_velocities_rad_s, plain.link_velocities_rad_s);
    EXPECT_EQ(tangent.run.joint_torques_nm, plain.joint_torques_nm);
    EXPECT_EQ(tangent.run.tool_positions_m, plain.tool_positions_m);
    EXPECT_EQ(tangent.run.accelerometer_m_s2, plain.accelerometer_m_s2);
    EXPECT_EQ(tangent.accelerometer_sensitivity.rows(), plain.accelerometer_m_s2.size());
    EXPECT_EQ(tangent.link_angle_sensitivity.rows(), plain.link_angles_rad.size());
    EXPECT_EQ(tangent.tool_position_sensitivity.cols(), directions.count());
  }
}

// Catches ω and α of another frame, in world axes, or swapped: the readings
// of two offsets differ by exactly α × Δr + ω × (ω × Δr).
TEST(SimulateTangent, TheToolsTurnGivesTheReadingsOfAnotherOffset) {
  const ElasticJointArm arm = Ur5Arm();
  util::DynamicsWorkspace ws(arm.dynamics().model());
  const ElasticArmTangentRun tangent = util::SimulateTangent(arm, Command(), kSampleTimeS, kSteps, kMount, {}, ws);
  util::AccelerometerMount moved = kMount;
  const Eigen::Vector3d shift(-0.03, 0.08, 0.05);
  moved.offset_m += shift;
  const ElasticArmRun other = arm.Simulate(Command(), kSampleTimeS, kSteps, moved, ws);
  double largest = 0.0;
  for (Eigen::Index k = 0; k < other.accelerometer_m_s2.rows(); ++k) {
    const Eigen::Vector3d omega = tangent.tool_angular_velocity_rad_s.row(k).transpose();
    const Eigen::Vector3d alpha = tangent.tool_angular_acceleration_rad_s2.row(k).transpose();
    const Eigen::Vector3d expected = alpha.cross(shift) + omega.cross(omega.cross(shift));
    const Eigen::Vector3d actual = (other.accelerometer_m_s2.row(k) - tangent.run.accelerometer_m_s2.row(k)).transpose();
    EXPECT_LT((actual - expected).cwiseAbs().maxCoeff(), 1e-9) << "reading " << k;
    largest = std::max(largest, expected.cwiseAbs().maxCoeff());
  }
  EXPECT_GT(largest, 0.1);  // the move turns the tool
}

// Each thread brings its own workspace; the shared arm is only read.
TEST(SimulateTangent, ThreadsWithTheirOwnWorkspacesAgreeWithASequentialRun) {
  const ElasticJointArm arm = Ur5Arm();
  const ElasticArmTangentRun& expected = TangentRun(Springs::kHardening);
  std::vector<ElasticArmTangentRun> results(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      util::DynamicsWorkspace ws(arm.dynamics().model());
      for (int repeat = 0; repeat < 2; ++repeat) {
        results[t] = util::SimulateTangent(arm, Command(), kSampleTimeS, kSteps, kMount, AllDirections(), ws);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const ElasticArmTangentRun& result : results) {
    EXPECT_EQ(result.accelerometer_sensitivity, expected.accelerometer_sensitivity);
    EXPECT_EQ(result.link_angle_sensitivity, expected.link_angle_sensitivity);
    EXPECT_EQ(result.run.accelerometer_m_s2, expected.run.accelerometer_m_s2);
  }
}

struct BadDirections {
  const char* name;
  std::function<void(ElasticArmTangentDirections&)> spoil;
  std::string message;
  std::string field;
};

class SimulateTangentRefuses : public ::testing::TestWithParam<BadDirections> {};

// Catches a direction that would read outside the arm's joints or the
// command, or a refusal that names the wrong argument.
TEST_P(SimulateTangentRefuses, NamingTheArgument) {
  const ElasticJointArm arm = Ur5Arm();
  util::DynamicsWorkspace ws(arm.dynamics().model());
  ElasticArmTangentDirections directions = AllDirections();
  GetParam().spoil(directions);
  ExpectInvalidArgument(
      [&] { util::SimulateTangent(arm, Command(), kSampleTimeS, kSteps, kMount, directions, ws); },
      GetParam().message, GetParam().field);
}

INSTANTIATE_TEST_SUITE_P(
    Directions, SimulateTangentRefuses,
    ::testing::Values(
        BadDirections{"JointParameterJoint", [](auto& d) { d.joint_parameters[3].joint = 6; },
                      "joint_parameters[3] names joint 6; the arm's joints are 0 to 5", "joint_parameters"},
        BadDirections{"JointParameterNegative", [](auto& d) { d.joint_parameters[0].joint = -1; },
                      "joint_parameters[0] names joint -1; the arm's joints are 0 to 5", "joint_parameters"},
        BadDirections{"UnknownParameter",
                      [](auto& d) { d.joint_parameters[1].parameter = static_cast<JointParameter>(17); },
                      "joint_parameters[1] names no parameter of a joint's law", "joint_parameters"},
        // The arm has neither friction nor a soft zone to differentiate.
        BadDirections{"FrictionOfAnArmWithout",
                      [](auto& d) { d.joint_parameters[2].parameter = JointParameter::kViscous; },
                      "joint_parameters[2] names a parameter of link friction; the arm has none", "joint_parameters"},
        BadDirections{"ServoOfAnArmWithout",
                      [](auto& d) { d.joint_parameters[0].parameter = JointParameter::kServoBandwidth; },
                      "joint_parameters[0] names a parameter of a servo; the arm has none", "joint_parameters"},
        BadDirections{"SoftZoneOfAnArmWithout",
                      [](auto& d) { d.joint_parameters[4].parameter = JointParameter::kSoftWidth; },
                      "joint_parameters[4] names a parameter of a soft zone; the arm has none", "joint_parameters"},
        BadDirections{"Body", [](auto& d) { d.body_inertias[1] = 7; },
                      "body_inertias[1] names joint 7; the arm's joints are 0 to 5", "body_inertias"},
        BadDirections{"CommandJoint", [](auto& d) { d.command_directions[0].joint = 6; },
                      "command_directions[0] names joint 6; the arm's joints are 0 to 5", "command_directions"},
        BadDirections{"CommandLength", [](auto& d) { d.command_directions[1].signal_rad.conservativeResize(5); },
                      "command_directions[1] signal_rad must have shape (" + std::to_string(kSamples) +
                          ",); got (5,)",
                      "command_directions"},
        BadDirections{"CommandNaN", [](auto& d) { d.command_directions[1].signal_rad[7] = kNaN; },
                      "command_directions[1] signal_rad must be finite", "command_directions"}),
    [](const ::testing::TestParamInfo<BadDirections>& info) { return std::string(info.param.name); });

// The run's own arguments come first, as the plain run refuses them.
TEST(SimulateTangent, RefusesTheRunsArgumentsAsThePlainRunDoes) {
  const ElasticJointArm arm = Ur5Arm();
  util::DynamicsWorkspace ws(arm.dynamics().model());
  ElasticArmTangentDirections directions = AllDirections();
  directions.body_inertias[0] = 9;
  ExpectInvalidArgument(
      [&] { util::SimulateTangent(arm, Command(), 0.0, kSteps, kMount, directions, ws); },
      "sample_time_s must be finite and positive", "sample_time_s");
}

}  // namespace
}  // namespace vantrel::testing
