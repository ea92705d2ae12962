#include "vantrel/util/tool_residual.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "elastic_arm_integration.h"
#include "linear_ringing.h"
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
// Ringing at the row of rest below this, rad (the links' distance from
// their rest, and their rates over the slowest pole), is the linearised
// arm's to within a few 1e-5 of itself (the quadratic terms, the
// hardening's 6 c δ the largest, scale with it): the hold is then not
// integrated. The model's own inverse commands ring at 1e-8–1e-7 rad.
constexpr double kLinearRingingRad = 1e-6;
// The estimate's: a step of up to kEstimateFastestPoleStep / |s| spanning
// whole samples (at most kEstimateMostSamplesPerStep), and the hold from the
// linearised arm wherever it rings below kEstimateLinearRingingRad.
constexpr double kEstimateFastestPoleStep = 0.4;
constexpr int kEstimateMostSamplesPerStep = 8;
constexpr double kEstimateLinearRingingRad = 1e-2;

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

// The poles' magnitudes |s|, rad/s, of the arm linearised about a rest.
Eigen::VectorXd PoleMagnitudesRadS(const ElasticJointArm& arm, const ElasticArmLinearisation& rest) {
  return LinearisedEigenvalues(rest.mass, rest.stiffness, arm.joints().damping_nms_rad).cwiseAbs();
}

bool HasEffects(const ElasticJoints& joints) { return joints.servo || joints.friction || joints.soft_zone; }

int StepsPerSample(double sample_time_s, double longest_step_s) {
  return std::clamp(static_cast<int>(std::ceil(sample_time_s / longest_step_s - 1e-9)), 1, kMostStepsPerSample);
}

// The longest step for an arm with effects: its own (their laws are not
// smooth enough for a longer one, friction's least of all).
double LongestStepWithEffectsS(const ElasticJoints& joints) {
  return joints.friction ? kLongestFrictionStepS : kLongestStepS;
}

// The whole command and its hold played at the arm's own step: the
// prediction for an arm with effects.
double SimulatedResidualM(const ElasticJointArm& arm, const native::RowMajorMatrixXd& command_rad,
                          double sample_time_s, double hold_s, DynamicsWorkspace& workspace) {
  const auto hold = static_cast<Eigen::Index>(std::ceil(hold_s / sample_time_s));
  const Eigen::Index last = command_rad.rows() - 1;
  native::RowMajorMatrixXd held(command_rad.rows() + hold, command_rad.cols());
  held.topRows(command_rad.rows()) = command_rad;
  held.bottomRows(hold).rowwise() = command_rad.row(last);
  const int steps = StepsPerSample(sample_time_s, LongestStepWithEffectsS(arm.joints()));
  const ElasticArmRun run = arm.Simulate(held, sample_time_s, steps, std::nullopt, workspace);
  const Eigen::VectorXd rest_angles = arm.StaticEquilibrium(command_rad.row(last).transpose(), workspace);
  const Eigen::Vector3d rest = arm.dynamics().GetForwardKinematics(rest_angles, workspace).first;
  const Eigen::Index from = RestRow(command_rad);
  return (run.tool_positions_m.bottomRows(held.rows() - from).rowwise() - rest.transpose()).rowwise().norm().maxCoeff();
}

// The tool's largest distance from its rest over `samples` samples of the
// held `goal`, from the state the move left the arm in at the row of rest:
// from the arm linearised about its rest (`rest`, with its poles'
// magnitudes) where it rings faintly, else played on from that state, as
// one run would have played it.
double RingingResidualM(const ElasticJointArm& arm, const Eigen::VectorXd& goal, const ElasticArmLinearisation& rest,
                        const Eigen::VectorXd& poles_rad_s, const detail::LinkStart& at_rest_row,
                        double sample_time_s, int steps, Eigen::Index samples, DynamicsWorkspace& workspace,
                        double linear_ringing_rad = kLinearRingingRad, Eigen::Index stride = 1) {
  const Eigen::Vector3d rest_m = arm.dynamics().GetForwardKinematics(rest.equilibrium_rad, workspace).first;
  const Eigen::VectorXd deviation_rad = at_rest_row.angles_rad - rest.equilibrium_rad;
  const double amplitude_rad = std::max(deviation_rad.lpNorm<Eigen::Infinity>(),
                                        at_rest_row.velocities_rad_s.lpNorm<Eigen::Infinity>() / poles_rad_s.minCoeff());
  if (amplitude_rad <= linear_ringing_rad) {
    return detail::LinearRingingResidualM(arm.dynamics(), rest, arm.joints().damping_nms_rad, deviation_rad,
                                          at_rest_row.velocities_rad_s, sample_time_s, samples, rest_m, workspace);
  }
  // Played on every `stride`-th sample (each `steps` steps), the tool point
  // seen there.
  native::RowMajorMatrixXd held((samples + stride - 1) / stride, goal.size());
  held.rowwise() = goal.transpose();
  detail::NoRunObserver nothing;
  const ElasticArmRun run = detail::IntegrateElasticArm(arm, held, static_cast<double>(stride) * sample_time_s, steps,
                                                        std::nullopt, workspace, nothing, at_rest_row);
  return (run.tool_positions_m.rowwise() - rest_m.transpose()).rowwise().norm().maxCoeff();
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

namespace {

// What both residual runs read off a command before they play it: the goal
// and the arm linearised at rest there, and the rows of the move. The arm
// starts in static equilibrium under the first row and stays there while
// that row is held: the leading rest is not played.
struct MoveSpan {
  MoveSpan(const ElasticJointArm& arm, const native::RowMajorMatrixXd& command_rad, DynamicsWorkspace& workspace)
      : goal(command_rad.row(command_rad.rows() - 1).transpose()),
        rest(arm.LinearisedFrom(goal, goal, workspace)),
        poles_rad_s(PoleMagnitudesRadS(arm, rest)),
        start(MoveStartRow(command_rad)),
        from(RestRow(command_rad)) {
    const Eigen::VectorXd first = command_rad.row(start).transpose();
    fastest_rad_s = std::max(poles_rad_s.maxCoeff(),
                             PoleMagnitudesRadS(arm, arm.LinearisedFrom(first, first, workspace)).maxCoeff());
  }

  Eigen::VectorXd goal;
  ElasticArmLinearisation rest;
  Eigen::VectorXd poles_rad_s;
  Eigen::Index start;  // the move's first row
  Eigen::Index from;   // the row of rest it ends on
  double fastest_rad_s = 0.0;
};

}  // namespace

double PredictToolResidualM(const ElasticJointArm& arm, const native::RowMajorMatrixXd& command_rad,
                            double sample_time_s, double hold_s, DynamicsWorkspace& workspace) {
  detail::CheckElasticArmRunArguments(command_rad, static_cast<Eigen::Index>(arm.dynamics().joint_count()),
                                      sample_time_s, 1, std::nullopt);
  if (HasEffects(arm.joints())) return SimulatedResidualM(arm, command_rad, sample_time_s, hold_s, workspace);

  const MoveSpan span(arm, command_rad, workspace);
  const int steps = StepsPerSample(
      sample_time_s, std::min(sample_time_s, std::max(kLongestStepS, kFastestPoleStep / span.fastest_rad_s)));
  detail::NoRunObserver nothing;
  const ElasticArmRun move =
      detail::IntegrateElasticArm(arm, command_rad.middleRows(span.start, span.from - span.start + 1), sample_time_s,
                                  steps, std::nullopt, workspace, nothing);
  const detail::LinkStart at_rest_row{move.link_angles_rad.bottomRows(1).transpose(),
                                      move.link_velocities_rad_s.bottomRows(1).transpose()};
  const auto hold = static_cast<Eigen::Index>(std::ceil(hold_s / sample_time_s));
  return RingingResidualM(arm, span.goal, span.rest, span.poles_rad_s, at_rest_row, sample_time_s, steps,
                          command_rad.rows() + hold - span.from, workspace);
}

namespace {

// The estimate's run of an arm without effects (see `EstimateToolResidualM`).
double CoarseResidualM(const ElasticJointArm& arm, const native::RowMajorMatrixXd& command_rad, double sample_time_s,
                       double hold_s, DynamicsWorkspace& workspace) {
  const MoveSpan span(arm, command_rad, workspace);
  // Every `stride`-th row of the move, counted back from the row of rest so
  // that the run ends on it; rows before the move's start are its leading
  // rest, the first row's.
  const double step_s = std::max(sample_time_s, kEstimateFastestPoleStep / span.fastest_rad_s);
  const auto stride = static_cast<Eigen::Index>(
      std::clamp(std::floor(step_s / sample_time_s + 1e-9), 1.0, static_cast<double>(kEstimateMostSamplesPerStep)));
  const Eigen::Index strides = (span.from - span.start + stride - 1) / stride;
  native::RowMajorMatrixXd move(strides + 1, command_rad.cols());
  for (Eigen::Index k = 0; k <= strides; ++k) {
    move.row(k) = command_rad.row(std::max<Eigen::Index>(0, span.from - (strides - k) * stride));
  }
  // The line through every stride-th sample passes u'' h² / 12 off the
  // line through every sample, on average over a stride: a slow bias the
  // arm follows, as large against the ringing the samples between leave
  // as a move's curvature makes it (the model's inverse commands, which
  // cancel their ringing to 1e-8 m, rang a micrometre). Each inner row
  // moved against its curvature, (1 − 1/m²) / 12 of its second
  // difference, leaves the two lines' difference of fourth order in h.
  if (stride > 1 && strides > 1) {
    const double share = (1.0 - 1.0 / static_cast<double>(stride * stride)) / 12.0;
    const native::RowMajorMatrixXd curvature =
        move.middleRows(2, strides - 1) - 2.0 * move.middleRows(1, strides - 1) + move.topRows(strides - 1);
    move.middleRows(1, strides - 1) -= share * curvature;
  }
  const double stride_s = static_cast<double>(stride) * sample_time_s;
  const int steps = StepsPerSample(stride_s, std::min(stride_s, std::max(kLongestStepS, step_s)));
  detail::NoRunObserver nothing;
  const ElasticArmRun run = detail::IntegrateElasticArm(arm, move, stride_s, steps, std::nullopt, workspace, nothing);
  const detail::LinkStart at_rest_row{run.link_angles_rad.bottomRows(1).transpose(),
                                      run.link_velocities_rad_s.bottomRows(1).transpose()};
  const auto hold = static_cast<Eigen::Index>(std::ceil(hold_s / sample_time_s));
  return RingingResidualM(arm, span.goal, span.rest, span.poles_rad_s, at_rest_row, sample_time_s, steps,
                          command_rad.rows() + hold - span.from, workspace, kEstimateLinearRingingRad, stride);
}

}  // namespace

double EstimateToolResidualM(const ElasticJointArm& arm, const native::RowMajorMatrixXd& command_rad,
                             double sample_time_s, double hold_s, DynamicsWorkspace& workspace) {
  detail::CheckElasticArmRunArguments(command_rad, static_cast<Eigen::Index>(arm.dynamics().joint_count()),
                                      sample_time_s, 1, std::nullopt);
  if (HasEffects(arm.joints())) return SimulatedResidualM(arm, command_rad, sample_time_s, hold_s, workspace);
  try {
    return CoarseResidualM(arm, command_rad, sample_time_s, hold_s, workspace);
  } catch (const native::Error& error) {
    // Springs hardened far beyond their rest (a jump of the command) may
    // outrun the long step: the fine prediction takes the arm's own.
    if (error.code != native::ErrorCode::NotConverged || error.field != std::optional<std::string>("steps_per_sample")) {
      throw;
    }
  }
  return PredictToolResidualM(arm, command_rad, sample_time_s, hold_s, workspace);
}

}  // namespace vantrel::util
