#include "vantrel/util/tool_residual.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "elastic_arm_integration.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/linearised_modes.h"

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

// On an arm without effects the fastest pole |s| of its linearisation
// bounds the step: it may grow to kFastestPoleStep / |s| (a sample at
// most). At |s| h = 0.2 the classical Runge–Kutta method's error per step
// is (|s| h)^5 / 120 ≈ 3e-6 of the fastest mode's phase, a mode that
// carries little of the tool's motion; the residuals agree with the fine
// integration's to the tolerance its test states.
constexpr double kFastestPoleStep = 0.2;

bool Moves(const native::RowMajorMatrixXd& command_rad, Eigen::Index k) {
  return (command_rad.row(k) - command_rad.row(k - 1)).cwiseAbs().maxCoeff() > 0.0;
}

Eigen::Index RestRow(const native::RowMajorMatrixXd& command_rad) {
  for (Eigen::Index k = command_rad.rows() - 1; k > 0; --k) {
    if (Moves(command_rad, k)) return k;
  }
  return 0;
}

// The last row of the command's leading rest: the arm starts in static
// equilibrium under the first row and stays there while it is held.
Eigen::Index MoveStartRow(const native::RowMajorMatrixXd& command_rad) {
  for (Eigen::Index k = 1; k < command_rad.rows(); ++k) {
    if (Moves(command_rad, k)) return k - 1;
  }
  return 0;
}

// The fastest pole |s|, rad/s, of the arm linearised about the rest under
// `command_rad`, with its dampers.
double FastestPoleRadS(const ElasticJointArm& arm, const Eigen::VectorXd& command_rad, DynamicsWorkspace& ws) {
  const auto [mass, stiffness] = arm.LinearisedMassAndStiffness(command_rad, ws);
  return LinearisedEigenvalues(mass, stiffness, arm.joints().damping_nms_rad).cwiseAbs().maxCoeff();
}

bool HasEffects(const ElasticJoints& joints) { return joints.servo || joints.friction || joints.soft_zone; }

int StepsPerSample(double sample_time_s, double longest_step_s) {
  return std::clamp(static_cast<int>(std::ceil(sample_time_s / longest_step_s - 1e-9)), 1, kMostStepsPerSample);
}

// The longest step the prediction takes: with effects the arm's own (their
// laws are not smooth enough for a longer one, friction's least of all);
// without, as long as the fastest pole at the command's first and last
// rows allows, never shorter than the arm's own.
double LongestStepS(const ElasticJointArm& arm, const native::RowMajorMatrixXd& command_rad, double sample_time_s,
                    DynamicsWorkspace& ws) {
  const ElasticJoints& joints = arm.joints();
  if (joints.friction) return kLongestFrictionStepS;
  if (HasEffects(joints)) return kLongestStepS;
  const double fastest_rad_s = std::max(FastestPoleRadS(arm, command_rad.row(0).transpose(), ws),
                                        FastestPoleRadS(arm, command_rad.bottomRows(1).transpose(), ws));
  return std::min(sample_time_s, std::max(kLongestStepS, kFastestPoleStep / fastest_rad_s));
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
  detail::CheckElasticArmRunArguments(command_rad, static_cast<Eigen::Index>(arm.dynamics().joint_count()),
                                      sample_time_s, 1, std::nullopt);
  const double longest_step_s = LongestStepS(arm, command_rad, sample_time_s, workspace);
  // The arm starts in static equilibrium under the first row and, without
  // effects, stays there while that row is held: the leading rest is not
  // played. (A servo's integral or friction's smooth sign holds its rest
  // only as well as the equilibrium's rounding; those arms play it, as
  // they always did.)
  const Eigen::Index start = HasEffects(arm.joints()) ? 0 : MoveStartRow(command_rad);
  const Eigen::Index last = command_rad.rows() - 1;
  const auto hold = static_cast<Eigen::Index>(std::ceil(hold_s / sample_time_s));
  native::RowMajorMatrixXd held(command_rad.rows() - start + hold, command_rad.cols());
  held.topRows(command_rad.rows() - start) = command_rad.bottomRows(command_rad.rows() - start);
  held.bottomRows(hold).rowwise() = command_rad.row(last);
  const ElasticArmRun run =
      arm.Simulate(held, sample_time_s, StepsPerSample(sample_time_s, longest_step_s), std::nullopt, workspace);
  const Eigen::VectorXd rest_angles = arm.StaticEquilibrium(command_rad.row(last).transpose(), workspace);
  const Eigen::Vector3d rest = arm.dynamics().GetForwardKinematics(rest_angles, workspace).first;
  const Eigen::Index from = RestRow(command_rad) - start;
  return (run.tool_positions_m.bottomRows(held.rows() - from).rowwise() - rest.transpose()).rowwise().norm().maxCoeff();
}

}  // namespace vantrel::util
