#include "vantrel/util/tool_residual.h"

#include <algorithm>
#include <cmath>

namespace vantrel::util {
namespace {

// The simulated arm's own step: its tests show the link angles converged
// to 1e-10 rad at it.
constexpr double kLongestStepS = 0.0005;

Eigen::Index RestRow(const native::RowMajorMatrixXd& command_rad) {
  for (Eigen::Index k = command_rad.rows() - 1; k > 0; --k) {
    if ((command_rad.row(k) - command_rad.row(k - 1)).cwiseAbs().maxCoeff() > 0.0) return k;
  }
  return 0;
}

}  // namespace

double PredictToolResidualM(const ElasticJointArm& arm, const native::RowMajorMatrixXd& command_rad,
                            double sample_time_s, double hold_s, DynamicsWorkspace& workspace) {
  const auto hold = static_cast<Eigen::Index>(std::ceil(hold_s / sample_time_s));
  native::RowMajorMatrixXd held(command_rad.rows() + hold, command_rad.cols());
  held.topRows(command_rad.rows()) = command_rad;
  held.bottomRows(hold).rowwise() = command_rad.row(command_rad.rows() - 1);
  const int steps = std::max(1, static_cast<int>(std::ceil(sample_time_s / kLongestStepS - 1e-9)));
  const ElasticArmRun run = arm.Simulate(held, sample_time_s, steps, std::nullopt, workspace);
  const Eigen::VectorXd rest_angles = arm.StaticEquilibrium(command_rad.row(command_rad.rows() - 1).transpose(), workspace);
  const Eigen::Vector3d rest = arm.dynamics().GetForwardKinematics(rest_angles, workspace).first;
  const Eigen::Index from = RestRow(command_rad);
  double residual = 0.0;
  for (Eigen::Index k = from; k < held.rows(); ++k) {
    residual = std::max(residual, (run.tool_positions_m.row(k).transpose() - rest).norm());
  }
  return residual;
}

}  // namespace vantrel::util
