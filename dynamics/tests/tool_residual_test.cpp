// The tool residual's prediction (the leading rest not played, steps as
// long as the arm's fastest pole allows, a faint ringing's hold from the
// arm linearised about its rest) against the fine integration of
// the whole command and its hold, on a table of moves: raw quintics slow
// and fast, a rough step, the model's own inverse command (a residual
// orders below raw's), a payload, linear and hardening springs. The fine
// integration is shown converged by halving its step; the prediction must
// agree with it to the tolerance the header states. Catches a prediction
// that strays from the simulation it stands for: a step too long for the
// arm, a move played from the wrong row, a hold continued from the wrong
// state, a wrong transition of the linear hold (the inverse commands take
// it), a residual taken from the wrong row or about the wrong rest. The
// estimate (steps over several samples, a looser linear hold) is held to
// its own, wider tolerance on the same table: it catches a coarse run that
// does not end on the row of rest, a hold sampled on the wrong clock, a
// stride the arm's fastest pole does not allow.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "test_support.h"
#include "vantrel/util/elastic_arm_inverse.h"
#include "vantrel/util/tool_residual.h"

namespace vantrel::testing {
namespace {

using util::ElasticJointArm;
using util::RowMajorMatrixXd;

constexpr double kSampleTimeS = 0.001;
constexpr double kHoldS = 1.0;


ElasticJointArm Arm(double payload_kg, bool hardening) {
  util::ElasticJoints joints{Ur5(700, 1400, 800, 600, 1000, 100), Ur5(1.9, 4.4, 2.1, 1.0, 1.3, 0.1)};
  if (hardening) joints.hardening_rad2 = Eigen::VectorXd::Constant(6, 100.0);
  return ElasticJointArm(
      util::Dynamics(ExampleRobotUrdf("ur_description/urdf/ur5_robot.urdf"), std::nullopt, payload_kg), joints);
}

// A quintic from `start` to `goal` over `duration_s` between rests of
// `rest_s`; a duration of 0 is a step.
RowMajorMatrixXd Move(const Eigen::VectorXd& start, const Eigen::VectorXd& goal, double duration_s, double rest_s) {
  const auto rows = static_cast<Eigen::Index>(std::round((duration_s + 2.0 * rest_s) / kSampleTimeS)) + 1;
  RowMajorMatrixXd move(rows, 6);
  for (Eigen::Index k = 0; k < rows; ++k) {
    const double time_s = static_cast<double>(k) * kSampleTimeS - rest_s;
    const double u = duration_s > 0.0 ? std::clamp(time_s / duration_s, 0.0, 1.0) : (time_s > 0.0 ? 1.0 : 0.0);
    move.row(k) = (start + u * u * u * (10.0 - 15.0 * u + 6.0 * u * u) * (goal - start)).transpose();
  }
  return move;
}

// The whole command and the hold integrated at `steps` per sample, the
// residual taken from the last row that moves, as the prediction defines it.
double FineResidualM(const ElasticJointArm& arm, const RowMajorMatrixXd& command, int steps) {
  util::DynamicsWorkspace ws(arm.dynamics().model());
  const auto hold = static_cast<Eigen::Index>(std::ceil(kHoldS / kSampleTimeS));
  RowMajorMatrixXd held(command.rows() + hold, 6);
  held.topRows(command.rows()) = command;
  held.bottomRows(hold).rowwise() = command.row(command.rows() - 1);
  const util::ElasticArmRun run = arm.Simulate(held, kSampleTimeS, steps, std::nullopt, ws);
  const Eigen::Vector3d rest =
      arm.dynamics().GetForwardKinematics(arm.StaticEquilibrium(command.row(command.rows() - 1).transpose(), ws), ws).first;
  Eigen::Index from = command.rows() - 1;
  while (from > 0 && command.row(from) == command.row(from - 1)) --from;
  return (run.tool_positions_m.bottomRows(held.rows() - from).rowwise() - rest.transpose()).rowwise().norm().maxCoeff();
}

struct ResidualCase {
  std::string name;
  double payload_kg;
  bool hardening;
  Eigen::VectorXd start, goal;
  double duration_s;
  // Play the model's inverse of the move instead of the move itself.
  bool inverse;
};

class ToolResidualTest : public ::testing::TestWithParam<ResidualCase> {};

TEST_P(ToolResidualTest, AgreesWithTheFineIntegrationOfTheWholeHold) {
  const ResidualCase& c = GetParam();
  const ElasticJointArm arm = Arm(c.payload_kg, c.hardening);
  RowMajorMatrixXd command = Move(c.start, c.goal, c.duration_s, 0.3);
  if (c.inverse) {
    util::ElasticArmInverseWorkspace inverse_ws(arm);
    command = util::InvertElasticArm(arm, command, kSampleTimeS, {}, inverse_ws).command_rad;
  }
  // 0.125 ms and half of it: the reference is converged far below the
  // tolerance the prediction is held to.
  const double fine_m = FineResidualM(arm, command, 8);
  const double finer_m = FineResidualM(arm, command, 16);
  EXPECT_NEAR(fine_m, finer_m, 1e-6 * fine_m + 1e-13);
  util::DynamicsWorkspace ws(arm.dynamics().model());
  const double predicted_m = util::PredictToolResidualM(arm, command, kSampleTimeS, kHoldS, ws);
  EXPECT_NEAR(predicted_m, fine_m,
              util::kToolResidualPredictionTolerance * fine_m + util::kToolResidualPredictionFloorM)
      << "fine " << fine_m << " m, predicted " << predicted_m << " m";
  const double estimated_m = util::EstimateToolResidualM(arm, command, kSampleTimeS, kHoldS, ws);
  EXPECT_NEAR(estimated_m, fine_m, util::kToolResidualEstimateTolerance * fine_m + util::kToolResidualEstimateFloorM)
      << "fine " << fine_m << " m, estimated " << estimated_m << " m";
}

const Eigen::VectorXd kStart = Ur5(-0.8, -1.9, 1.9, -1.6, -1.57, 0.0);
const Eigen::VectorXd kGoal = Ur5(0.9, -1.1, 1.2, -1.8, -1.2, 0.8);
const Eigen::VectorXd kNear = Ur5(-0.5, -1.7, 1.8, -1.7, -1.5, 0.2);
const Eigen::VectorXd kStepped = kStart + Eigen::VectorXd::Constant(6, 0.3);
const Eigen::VectorXd kStretched = Ur5(0.3, -0.6, 0.4, -1.2, -1.57, -0.5);

INSTANTIATE_TEST_SUITE_P(
    Moves, ToolResidualTest,
    ::testing::Values(ResidualCase{"slow_raw", 0.0, true, kStart, kGoal, 3.0, false},
                      ResidualCase{"fast_raw", 0.0, true, kStart, kGoal, 0.8, false},
                      ResidualCase{"short_raw", 0.0, true, kStart, kNear, 0.3, false},
                      ResidualCase{"step_raw", 0.0, true, kStart, kStepped, 0.0, false},
                      ResidualCase{"outstretched_payload_raw", 3.0, true, kStart, kStretched, 1.0, false},
                      ResidualCase{"linear_springs_raw", 1.5, false, kStart, kGoal, 1.0, false},
                      ResidualCase{"slow_inverse", 0.0, true, kStart, kGoal, 3.0, true},
                      ResidualCase{"fast_inverse_payload", 1.5, true, kStart, kGoal, 1.0, true}),
    [](const ::testing::TestParamInfo<ResidualCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vantrel::testing
