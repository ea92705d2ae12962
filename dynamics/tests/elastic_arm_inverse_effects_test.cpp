// The model's inverse with the joints' effects against the simulated arm
// that has them: for each effect alone and all together, the command played
// on the arm (its RK4 run, at steps fine enough for friction's smooth sign)
// makes the link follow the reference and rest where it ends, by orders of
// magnitude closer than the reference played raw; the inverse that leaves
// an effect out is clearly worse on the arm that has it; the stream gives
// the whole trajectory's command bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "test_support.h"
#include "vantrel/util/elastic_arm_inverse.h"
#include "vantrel/util/elastic_arm_inverse_stream.h"

namespace vantrel::testing {
namespace {

using util::ElasticJointArm;
using util::ElasticJoints;
using util::RowMajorMatrixXd;

constexpr double kSampleTimeS = 0.001;
// 0.125 ms: what the simulated arm needs for friction's smooth sign.
constexpr int kStepsPerSample = 8;


const Eigen::VectorXd kStiffness = Ur5(700, 1400, 800, 600, 1000, 100);

// Loops at 30 Hz, ζ 0.7, each as stiff as ten of its spring; `integral` the
// integral's pole over ω (small: a larger one destabilises a heavy link).
util::MotorServos Servos(double integral) {
  util::MotorServos servo{Eigen::VectorXd::Constant(6, 30.0), Eigen::VectorXd::Constant(6, 0.7), Eigen::VectorXd(6),
                          Eigen::VectorXd::Constant(6, integral)};
  for (Eigen::Index j = 0; j < 6; ++j) servo.rotor_inertia_kgm2[j] = util::DefaultRotorInertia(kStiffness[j], 30.0);
  return servo;
}

// A few per cent of each joint's gravity torque.
util::LinkFriction Friction() { return {Ur5(0.3, 1.2, 0.5, 0.05, 0.02, 0.01), Eigen::VectorXd::Constant(6, 0.05), 1e-3}; }

util::SoftZone SoftZone() { return {Eigen::VectorXd::Constant(6, 0.4), Eigen::VectorXd::Constant(6, 0.002)}; }

using Effects = std::function<void(ElasticJoints&)>;

ElasticJointArm Arm(const Effects& effects) {
  ElasticJoints joints{kStiffness, Ur5(1.9, 4.4, 2.1, 1.0, 1.3, 0.1), Eigen::VectorXd::Constant(6, 300.0)};
  effects(joints);
  return ElasticJointArm(util::Dynamics(ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf"), std::nullopt, 1.0),
                         joints);
}

RowMajorMatrixXd QuinticMove(double duration_s, double rest_s) {
  const Eigen::VectorXd start = Ur5(-0.8, -1.9, 1.9, -1.6, -1.57, 0.0);
  const Eigen::VectorXd goal = Ur5(0.2, -1.4, 1.4, -1.9, -1.3, 0.6);
  const auto rows = static_cast<Eigen::Index>(std::round((duration_s + 2.0 * rest_s) / kSampleTimeS)) + 1;
  RowMajorMatrixXd move(rows, 6);
  for (Eigen::Index k = 0; k < rows; ++k) {
    const double u = std::clamp((static_cast<double>(k) * kSampleTimeS - rest_s) / duration_s, 0.0, 1.0);
    move.row(k) = (start + u * u * u * (10.0 - 15.0 * u + 6.0 * u * u) * (goal - start)).transpose();
  }
  return move;
}

// The largest link error during the reference, and after it over a second
// with the command held at its last row, rad.
std::pair<double, double> LinkErrors(const ElasticJointArm& arm, const RowMajorMatrixXd& reference,
                                     const RowMajorMatrixXd& command, util::DynamicsWorkspace& ws) {
  RowMajorMatrixXd held(std::max(command.rows(), reference.rows()) + 1000, 6);
  held.topRows(command.rows()) = command;
  held.bottomRows(held.rows() - command.rows()).rowwise() = command.row(command.rows() - 1);
  const util::ElasticArmRun run = arm.Simulate(held, kSampleTimeS, kStepsPerSample, std::nullopt, ws);
  double tracking = 0.0, after = 0.0;
  for (Eigen::Index k = 0; k < held.rows(); ++k) {
    const double error =
        (run.link_angles_rad.row(k) - reference.row(std::min(k, reference.rows() - 1))).cwiseAbs().maxCoeff();
    double& worst = k < reference.rows() ? tracking : after;
    worst = std::max(worst, error);
  }
  return {tracking, after};
}

struct EffectCase {
  const char* name;
  Effects effects;
  // The least raw-over-inverse ratio of the error after the move (measured:
  // 1e5 to 2e6).
  double after_ratio;
  // The largest link error during the move, rad (measured: 5e-8 to 4e-7).
  double tracking_rad;
};

void PrintTo(const EffectCase& c, std::ostream* os) { *os << c.name; }

const EffectCase kEffectCases[] = {
    {"Friction", [](ElasticJoints& j) { j.friction = Friction(); }, 1e4, 1e-6},
    {"SoftZone", [](ElasticJoints& j) { j.soft_zone = SoftZone(); }, 1e4, 1e-6},
    {"PdServo", [](ElasticJoints& j) { j.servo = Servos(0.0); }, 1e4, 1e-6},
    {"PidServo", [](ElasticJoints& j) { j.servo = Servos(0.05); }, 1e4, 1e-6},
    {"All",
     [](ElasticJoints& j) {
       j.servo = Servos(0.05);
       j.friction = Friction();
       j.soft_zone = SoftZone();
     },
     1e4, 1e-6},
};

class InverseWithEffect : public ::testing::TestWithParam<EffectCase> {};

// Catches an effect the inverse models wrongly or not at all: the link then
// lags or rings by a good fraction of what the raw reference leaves.
TEST_P(InverseWithEffect, TheLinkFollowsTheReferenceOnTheArmWithIt) {
  const EffectCase& c = GetParam();
  const ElasticJointArm arm = Arm(c.effects);
  const RowMajorMatrixXd reference = QuinticMove(0.8, 0.05);
  util::ElasticArmInverseWorkspace workspace(arm);
  const util::ElasticArmInverse inverse = util::InvertElasticArm(arm, reference, kSampleTimeS, {}, workspace);
  ASSERT_EQ(inverse.command_rad.rows(), reference.rows() + inverse.settle_samples);

  const auto [tracking, after] = LinkErrors(arm, reference, inverse.command_rad, workspace.dynamics);
  const auto [raw_tracking, raw_after] = LinkErrors(arm, reference, reference, workspace.dynamics);
  RecordProperty("after_ratio", std::to_string(raw_after / after));
  EXPECT_LT(tracking, c.tracking_rad);
  EXPECT_GT(raw_after / after, c.after_ratio);
}

// Catches a test that could not fail: the inverse of the arm without the
// effect, played on the arm with it, must leave the link clearly further
// from the reference's end than the inverse with it.
TEST_P(InverseWithEffect, LeavingTheEffectOutIsClearlyWorse) {
  const EffectCase& c = GetParam();
  const ElasticJointArm arm = Arm(c.effects);
  const ElasticJointArm plain = Arm([](ElasticJoints&) {});
  const RowMajorMatrixXd reference = QuinticMove(0.8, 0.05);
  util::ElasticArmInverseWorkspace workspace(arm), plain_workspace(plain);
  const auto with = util::InvertElasticArm(arm, reference, kSampleTimeS, {}, workspace);
  const auto without = util::InvertElasticArm(plain, reference, kSampleTimeS, {}, plain_workspace);
  const double after = LinkErrors(arm, reference, with.command_rad, workspace.dynamics).second;
  const double after_without = LinkErrors(arm, reference, without.command_rad, workspace.dynamics).second;
  RecordProperty("without_over_with", std::to_string(after_without / after));
  EXPECT_GT(after_without, 100.0 * after);
}

// Catches a stream whose carried state (the servo's error and integral, the
// longer look-ahead) differs from the whole trajectory's.
TEST_P(InverseWithEffect, TheStreamIsTheWholeTrajectoryInverseBitForBit) {
  const EffectCase& c = GetParam();
  const ElasticJointArm arm = Arm(c.effects);
  const RowMajorMatrixXd reference = QuinticMove(0.3, 0.02);
  util::ElasticArmInverseWorkspace workspace(arm);
  const util::ElasticArmInverse whole = util::InvertElasticArm(arm, reference, kSampleTimeS, {}, workspace);
  const Eigen::Index look_ahead = util::ElasticArmInverseLookAhead(arm.joints());
  util::ElasticArmInverseStream stream(arm, kSampleTimeS);
  RowMajorMatrixXd streamed(whole.command_rad.rows(), 6);
  Eigen::Index out = 0;
  const auto append = [&](const RowMajorMatrixXd& rows) {
    ASSERT_LE(out + rows.rows(), streamed.rows());
    streamed.middleRows(out, rows.rows()) = rows;
    out += rows.rows();
  };
  constexpr Eigen::Index kWindow = 7;
  for (Eigen::Index at = 0; at < reference.rows(); at += kWindow) {
    const Eigen::Index size = std::min(kWindow, reference.rows() - at);
    append(stream.Push(reference.middleRows(at, size)));
    EXPECT_EQ(out, std::max<Eigen::Index>(0, at + size - look_ahead));
  }
  append(stream.Finish());
  ASSERT_EQ(out, whole.command_rad.rows());
  EXPECT_EQ(std::memcmp(streamed.data(), whole.command_rad.data(), sizeof(double) * streamed.size()), 0);
  EXPECT_EQ(stream.settle_samples(), whole.settle_samples);
}

INSTANTIATE_TEST_SUITE_P(Effects, InverseWithEffect, ::testing::ValuesIn(kEffectCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a start or end off the arm's rest: a reference at rest must give
// a command at which the simulated arm's own equilibrium is the reference
// (a PD servo's motor standing τ / K_p off it, the soft spring's law).
TEST(InverseWithEffects, AReferenceAtRestGivesTheArmsRest) {
  for (const EffectCase& c : kEffectCases) {
    const ElasticJointArm arm = Arm(c.effects);
    RowMajorMatrixXd reference(3, 6);
    reference.rowwise() = Ur5(-0.8, -1.9, 1.9, -1.6, -1.57, 0.0).transpose();
    util::ElasticArmInverseWorkspace workspace(arm);
    SCOPED_TRACE(c.name);
    const auto inverse = util::InvertElasticArm(arm, reference, kSampleTimeS, {}, workspace);
    for (Eigen::Index k = 0; k < inverse.command_rad.rows(); ++k) {
      const Eigen::VectorXd rest = arm.StaticEquilibrium(inverse.command_rad.row(k).transpose(), workspace.dynamics);
      EXPECT_LT((rest - reference.row(0).transpose()).cwiseAbs().maxCoeff(), 1e-10) << c.name << " row " << k;
    }
  }
}

}  // namespace
}  // namespace vantrel::testing
