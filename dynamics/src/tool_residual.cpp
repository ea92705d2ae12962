#include "vantrel/util/tool_residual.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "vantrel/native/error_types.h"

namespace vantrel::util {
namespace {

// The simulated arm's own step: its tests show the link angles converged
// to 1e-10 rad at it.
constexpr double kLongestStepS = 0.0005;
// With link friction: its smooth sign turns over within a fraction of a
// millisecond on a reversing link, which steps of 0.125 ms resolve (see
// `LinkFriction`; the calibration's simulated arm takes them too).
constexpr double kLongestFrictionStepS = 0.000125;
// The arm's own bound on the steps of one sample.
constexpr int kMostStepsPerSample = 1000;

Eigen::Index RestRow(const native::RowMajorMatrixXd& command_rad) {
  for (Eigen::Index k = command_rad.rows() - 1; k > 0; --k) {
    if ((command_rad.row(k) - command_rad.row(k - 1)).cwiseAbs().maxCoeff() > 0.0) return k;
  }
  return 0;
}

}  // namespace

void CheckResidualTiming(double sample_time_s, double hold_s, const char* sample_time_field, const char* hold_field) {
  const auto refuse = [](const char* field, const std::string& bound) {
    throw native::InvalidArgumentError(std::string(field) + " must be finite and positive" + bound, field);
  };
  if (!std::isfinite(sample_time_s) || sample_time_s <= 0.0) refuse(sample_time_field, "");
  if (sample_time_s < kShortestResidualSampleTimeS || sample_time_s > kLongestResidualSampleTimeS) {
    refuse(sample_time_field, ", between 1e-05 and 0.5 s (the model's arm steps at most 0.5 ms, 1000 steps a "
                              "sample); got " + std::to_string(sample_time_s));
  }
  if (!std::isfinite(hold_s) || hold_s <= 0.0) refuse(hold_field, "");
  if (hold_s > kMaxResidualHoldS || hold_s / sample_time_s > kMaxResidualHoldSamples) {
    refuse(hold_field, ", at most 60 s and 100000 samples (the check simulates the hold); got " +
                           std::to_string(hold_s) + " s");
  }
}

double PredictToolResidualM(const ElasticJointArm& arm, const native::RowMajorMatrixXd& command_rad,
                            double sample_time_s, double hold_s, DynamicsWorkspace& workspace) {
  const auto hold = static_cast<Eigen::Index>(std::ceil(hold_s / sample_time_s));
  native::RowMajorMatrixXd held(command_rad.rows() + hold, command_rad.cols());
  held.topRows(command_rad.rows()) = command_rad;
  held.bottomRows(hold).rowwise() = command_rad.row(command_rad.rows() - 1);
  const double longest_step_s = arm.joints().friction ? kLongestFrictionStepS : kLongestStepS;
  const int steps = std::clamp(static_cast<int>(std::ceil(sample_time_s / longest_step_s - 1e-9)), 1,
                               kMostStepsPerSample);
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
