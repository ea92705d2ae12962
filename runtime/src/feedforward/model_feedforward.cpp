/*
 * Computes the joint command that should make an elastic arm follow a reference, by inverting a
 * model of the arm. A trajectory is checked, then stretched, shaped for the arm's modes and
 * optionally smoothed before it is inverted; the stretch is repeated with a larger factor while
 * the command passes the drive's limits. The result can then be simulated against the raw
 * reference and replaced by a fallback when it predicts no gain. Peaks, roughness and limit
 * excesses are measured last, on the command that is returned. Errors of the model are reworded to
 * name the model's source and field.
 */
#include "vantrel/control/runtime/model_feedforward.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "feedforward/command_limits.h"
#include "feedforward/feedforward_checks.h"
#include "feedforward/reference_smoothing.h"
#include "feedforward/reference_timing.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/arm_model_file.h"
#include "vantrel/util/linearised_modes.h"
#include "vantrel/util/tool_residual.h"

namespace vantrel::control::runtime {
namespace {

using native::RowMajorMatrixXd;

// Rounds of re-timing: each slows the reference by what the last command
// passed its limits by, which the elastic part of the command does not
// follow exactly; a few rounds settle it.
constexpr int kStretchRounds = 6;
// Each round slows a little more than the excess asks, so that the rounds
// approach the limits from inside.
constexpr double kStretchMargin = 1.01;

}  // namespace

// payload_ is resolved from model_ and model_source_, and arm_ is built from model_ and payload_.
// Members are initialised in the order the class declares them, so that order must stay as it is
// here. The initialisers read the members, as the parameters have been moved from.
ModelFeedforward::ModelFeedforward(util::ArmModel model, std::optional<double> payload_kg,
                                   const Eigen::Vector3d& payload_com_m, std::string model_source)
    : model_(std::move(model)),
      model_source_(std::move(model_source)),
      payload_(util::ResolveArmModelPayload(model_, payload_kg, model_source_)),
      arm_(util::LoadArmModelDynamics(model_, payload_.kg, payload_com_m), util::ArmModelJoints(model_, payload_.kg)) {
  // A URDF joint limit gives position, velocity and effort but no acceleration or jerk, so those
  // two are not filled in here and can come only from the caller's options.
  const util::DynamicsModel& urdf = arm_.dynamics().model();
  urdf_limits_.position_bounds_rad = std::make_pair(urdf.lower_joint_limits(), urdf.upper_joint_limits());
  urdf_limits_.max_velocity_rad_s = urdf.velocity_limits();
  urdf_effort_nm_ = urdf.effort_limits();
}

ModelFeedforward ModelFeedforward::FromFile(const std::string& arm_model_path, std::optional<double> payload_kg,
                                            const std::optional<std::string>& urdf_path,
                                            const Eigen::Vector3d& payload_com_m) {
  return ModelFeedforward(util::ReadArmModelFile(arm_model_path, urdf_path), payload_kg, payload_com_m, arm_model_path);
}

// Must be called from inside a catch block: the bare throw below passes on the exception being
// handled, and with none in flight it would end the program.
void ModelFeedforward::RefuseModelFailure(const native::Error& error) const {
  // Both failures come from the springs against the bodies: too soft to
  // carry them, or too stiff for the simulated arm's step. Any other
  // (a tail that does not settle within max_settle_s) is the caller's.
  const std::string field = error.field.value_or("");
  const bool diverged = field == "steps_per_sample";
  // The longest D / K over the joints tells the caller how long a wait to allow: 50 N·m·s/rad over
  // 10000 N·m/rad is 0.005 s.
  if (error.code == native::ErrorCode::NotConverged && field == "max_settle_s") {
    // The dampers' time constants D / K are the model's; the wait for them
    // is the caller's: named both.
    const double slowest_s = (model_.joints.damping_nms_rad.array() / model_.joints.stiffness_nm_rad.array()).maxCoeff();
    std::string servo;
    if (const auto& loop = model_.joints.servo) {
      // A servo's integral settles with its own pole, ρω, often the slowest.
      constexpr double kTwoPi = 6.28318530717958647692;
      // An integral ratio of 0.1 at a bandwidth of 5 Hz gives a pole of 0.1 · 2π · 5 ≈ 3.14 1/s, a
      // time constant of about 0.32 s.
      const Eigen::ArrayXd pole = loop->integral_ratio.array() * kTwoPi * loop->bandwidth_hz.array();
      if ((pole > 0.0).any()) {
        // A joint without integral action has a pole of 0, whose inverse is infinite; select puts
        // 0 in its place so that it cannot win the maximum.
        servo = "; its servos' integrals with time constants up to " +
                std::to_string((pole > 0.0).select(pole.inverse(), 0.0).maxCoeff()) +
                " s, one over effects.servo.integral_ratio times 2π effects.servo.bandwidth_hz";
      }
    }
    throw native::InvalidArgumentError(model_source_ + ": " + error.what() + " (the arm model's dampers settle with "
                                           "time constants up to " + std::to_string(slowest_s) +
                                           " s, joints.damping_nms_rad over joints.stiffness_nm_rad" + servo + ")",
                                       "max_settle_s");
  }
  if (error.code != native::ErrorCode::NotConverged || !(diverged || field == "stiffness_nm_rad")) throw;
  throw native::InvalidArgumentError(
      model_source_ + ": the arm model fails here (" + error.what() + "): " +
          (diverged ? "its joints.stiffness_nm_rad (hardened by joints.hardening_rad2 under load) are too stiff "
                      "for the bodies they carry"
                    : "its joints.stiffness_nm_rad cannot carry the arm"),
      "joints.stiffness_nm_rad");
}

// Each row is a mode's natural frequency and damping ratio, the lowest frequency first, taken from
// the eigenvalues of the arm linearised at the command. An eigenvalue of −6 + 8i gives |λ| = 10
// and a ratio of 6 / 10 = 0.6. The result has no rows when every pair is overdamped, so callers
// must allow for an empty matrix.
ModalParameterMatrix ModelFeedforward::ModesAt(const Eigen::VectorXd& command_rad) const {
  util::DynamicsWorkspace workspace(arm_.dynamics().model());
  util::ServoModesWorkspace servo_workspace;
  const Eigen::VectorXcd values =
      util::ElasticArmEigenvalues(arm_, arm_.LinearisedFrom(command_rad, command_rad, workspace), servo_workspace);
  std::vector<std::pair<double, double>> modes;
  for (const auto& value : values) {
    // One of each conjugate pair; an overdamped pair rings not at all.
    if (value.imag() > 0.0) modes.emplace_back(std::abs(value), -value.real() / std::abs(value));
  }
  std::sort(modes.begin(), modes.end());
  feedforward::RefuseNonFinite(*this, values.allFinite(), "modes");
  ModalParameterMatrix result(static_cast<Eigen::Index>(modes.size()), 2);
  for (std::size_t i = 0; i < modes.size(); ++i) {
    result(static_cast<Eigen::Index>(i), 0) = modes[i].first;
    result(static_cast<Eigen::Index>(i), 1) = modes[i].second;
  }
  return result;
}

ModelFeedforwardResult ModelFeedforward::ProcessTrajectory(const RowMajorMatrixXd& reference_rad,
                                                           double sample_time_s,
                                                           const ModelFeedforwardOptions& options) const {
  const auto n = static_cast<Eigen::Index>(arm_.dynamics().joint_count());
  util::CheckElasticArmReference(reference_rad, n);
  feedforward::CheckFeedforwardOptions(options, sample_time_s, static_cast<std::size_t>(n));
  if (options.urdf_limits) {
    feedforward::RefuseOutsideJointLimits(reference_rad, *urdf_limits_.position_bounds_rad,
                                          arm_.dynamics().joint_names());
  }
  // The checks above throw outside this wrapper, so their errors about the caller's arguments
  // reach the caller as they are; only failures while the model is at work pass through it.
  return NamingTheModel([&] { return ProcessChecked(reference_rad, sample_time_s, options); });
}

ModelFeedforwardResult ModelFeedforward::ProcessChecked(const RowMajorMatrixXd& reference_rad, double sample_time_s,
                                                        const ModelFeedforwardOptions& options) const {
  const auto n = static_cast<Eigen::Index>(arm_.dynamics().joint_count());
  const double t = sample_time_s;
  const feedforward::DriveLimits drive =
      feedforward::EffectiveLimits(options, urdf_limits_, urdf_effort_nm_, static_cast<std::size_t>(n));
  util::ElasticArmInverseWorkspace inverse_workspace(arm_);
  auto invert = [&](const RowMajorMatrixXd& reference) {
    return util::InvertElasticArm(arm_, reference, t, options.inverse, inverse_workspace);
  };
  // A reference of one row is a pose held still, so its inverse is the command that holds the arm
  // there. The eval is needed: without it the lambda would return an expression that refers to a
  // matrix destroyed at the end of the statement.
  auto static_command = [&](Eigen::Index row) {
    return invert(reference_rad.row(row)).command_rad.row(0).transpose().eval();
  };
  const Eigen::VectorXd goal_command = static_command(reference_rad.rows() - 1);
  // Limits that cannot be met at any speed are refused before the costly work, as no amount of
  // stretching would help with them.
  if (drive.limits) {
    feedforward::RefuseUnholdableLimits(*drive.limits, reference_rad, static_command(0), goal_command);
  }

  ModelFeedforwardResult result;
  ModelFeedforwardDiagnostics& diagnostics = result.diagnostics;
  diagnostics.payload_kg = payload_.kg;
  diagnostics.look_ahead_samples = util::ElasticArmInverseLookAhead(arm_.joints());
  diagnostics.payload_source = util::PayloadSourceName(payload_.source);
  // An arm whose every mode is overdamped rings not at all: nothing to shape.
  auto lowest_mode = [&]() {
    // An empty set of modes has no first row to take, hence the minimum with its row count.
    const ModalParameterMatrix modes = ModesAt(goal_command);
    return ModalParameterMatrix(modes.topRows(std::min<Eigen::Index>(1, modes.rows())));
  };
  // The modes at the reference's rows the bands span, each in the static
  // equilibrium of its row; the ranks every pose has (an overdamped pair
  // rings not at all and leaves its pose's modes), the lowest first.
  auto modes_along_move = [&]() {
    std::vector<ModalParameterMatrix> along;
    Eigen::Index ranks = n;
    // Poses with 6, 5 and 6 modes leave 5 ranks; along_move_ranks of 2 then cuts that to 2. The
    // poses must share one count so that each rank forms a band along the move.
    for (const Eigen::Index row : ModeBandRows(reference_rad.rows(), options.along_move.poses)) {
      along.push_back(ModesAt(static_command(row)));
      ranks = std::min(ranks, along.back().rows());
    }
    if (options.along_move_ranks > 0) ranks = std::min<Eigen::Index>(ranks, options.along_move_ranks);
    if (ranks == 0) return ModalParameterMatrix(0, 2);
    // The source is a block of the matrix being assigned and resized, so it is copied out first.
    for (ModalParameterMatrix& modes : along) modes = modes.topRows(ranks).eval();
    return CoverModeBands(along, options.along_move);
  };
  switch (options.reference_shaping) {
    case ReferenceShaping::NONE:
      break;
    case ReferenceShaping::LOWEST_MODE_AT_GOAL:
      diagnostics.shaping_modes = lowest_mode();
      break;
    case ReferenceShaping::EVERY_MODE_AT_GOAL:
      diagnostics.shaping_modes = ModesAt(goal_command);
      break;
    case ReferenceShaping::MODES_ALONG_MOVE:
      diagnostics.shaping_modes = modes_along_move();
      break;
  }
  // Starts from the caller's reference each time, so the factor is the total stretch and not one
  // on top of the last. The modes are found once and kept, since re-timing leaves the poses of the
  // move where they are.
  auto prepared = [&](double stretch) {
    RowMajorMatrixXd reference = feedforward::StretchReference(reference_rad, t, stretch);
    if (diagnostics.shaping_modes.rows() == 0) return reference;
    // A mode so low that its ZVD outlasts any move is the model's.
    if (ZvdDelayS(diagnostics.shaping_modes) > kMaxModeBandCoverDelayS) {
      throw native::InvalidArgumentError(
          model_source_ + ": the modes the reference is shaped for delay it by more than 60 s: its "
                          "joints.stiffness_nm_rad are too soft for reference_shaping",
          "joints.stiffness_nm_rad");
    }
    return feedforward::ShapeReference(reference, t, diagnostics.shaping_modes);
  };
  // The inverse of a prepared reference, its ends smoothed when asked: by
  // the least kernel that holds the bounds, chosen once; a reference
  // slowed for the limits keeps it (chosen afresh, a smoother reference
  // would be smoothed less, and its command no gentler).
  std::optional<feedforward::SmoothingKernel> kernel;
  // The diagnostics are overwritten on each call, so after the stretch rounds they describe the
  // inverse that was kept.
  auto inverse_of = [&](const RowMajorMatrixXd& reference) {
    if (options.reference_smoothing == ReferenceSmoothing::NONE) return invert(reference);
    feedforward::SmoothedInverse smoothed =
        kernel ? feedforward::SmoothWith(reference, reference_rad, t, options.smoothing, *kernel, invert)
               : feedforward::SmoothEnds(reference, reference_rad, t, options.smoothing, invert);
    kernel = smoothed.kernel;
    diagnostics.smoothing = "ends";
    diagnostics.smoothing_start_s = static_cast<double>(smoothed.kernel.lead) * t;
    diagnostics.smoothing_end_s = static_cast<double>(smoothed.kernel.lag) * t;
    diagnostics.smoothing_delay_s = smoothed.delay_s;
    diagnostics.smoothing_deviation_rad = smoothed.deviation_rad;
    diagnostics.smoothing_bounds_held = smoothed.bounds_held;
    return std::move(smoothed.inverse);
  };

  RowMajorMatrixXd working = prepared(1.0);
  util::ElasticArmInverse inverse = inverse_of(working);
  if (drive.limits && options.limit_policy == LimitPolicy::STRETCH_TIMING) {
    // The factors multiply up: an excess of 1.2 in the first round gives 1.2 · 1.01 = 1.212, and
    // 1.05 in the next gives 1.212 · 1.05 · 1.01 ≈ 1.285. The loop can also end with the command
    // still past a limit, when the rounds or max_time_stretch run out; what remains is then listed
    // in limit_excesses.
    for (int round = 0; round < kStretchRounds && diagnostics.time_stretch < options.max_time_stretch; ++round) {
      const double excess = feedforward::StretchForLimits(inverse.command_rad, t, *drive.limits);
      if (excess <= 1.0) break;
      diagnostics.time_stretch = std::min(options.max_time_stretch, diagnostics.time_stretch * excess * kStretchMargin);
      working = prepared(diagnostics.time_stretch);
      inverse = inverse_of(working);
    }
  }
  // Shaping lengthens the reference and stretching does too, so the stretched length is taken off
  // to leave the shaping alone: 1025 rows against 1000 at 0.004 s is a delay of 0.1 s.
  const Eigen::Index stretched_rows = feedforward::StretchReference(reference_rad, t, diagnostics.time_stretch).rows();
  diagnostics.shaping_delay_s = static_cast<double>(working.rows() - stretched_rows) * t;
  diagnostics.settle_delay_s = static_cast<double>(inverse.settle_samples) * t;
  feedforward::RefuseNonFinite(*this, inverse.command_rad.allFinite(), "a command");
  result.command_rad = std::move(inverse.command_rad);
  diagnostics.reference_torque_nm = std::move(inverse.reference_torque_nm);

  if (options.check_against_raw) {
    util::DynamicsWorkspace workspace(arm_.dynamics().model());
    const auto predict = [&](const RowMajorMatrixXd& command) {
      return util::PredictToolResidualM(arm_, command, t, options.check_hold_s, workspace);
    };
    diagnostics.checked = true;
    // Raw means the reference itself played as the command, unstretched and unshaped, so both
    // residuals come from the same simulated arm and hold time.
    diagnostics.raw_residual_m = predict(reference_rad);
    diagnostics.predicted_residual_m = predict(result.command_rad);
    // Written as a negated less-than so that a tie or a NaN in either residual also takes the
    // fallback.
    if (!(diagnostics.predicted_residual_m < diagnostics.raw_residual_m)) {
      diagnostics.fallback_reason =
          feedforward::ResidualNotBelowRaw(diagnostics.predicted_residual_m, diagnostics.raw_residual_m);
      // The fallback is shaped for the lowest mode at the goal whatever reference_shaping asks,
      // and keeps the caller's timing.
      const auto shaped_reference = [&] {
        const ModalParameterMatrix modes = lowest_mode();
        return modes.rows() ? feedforward::ShapeReference(reference_rad, t, modes) : reference_rad;
      };
      // Raw is set first and stands unless a branch below replaces it.
      diagnostics.output = "raw";
      result.command_rad = reference_rad;
      if (options.fallback == FeedforwardFallback::SHAPED_REFERENCE) {
        diagnostics.output = "shaped_reference";
        result.command_rad = shaped_reference();
      } else if (options.fallback == FeedforwardFallback::LEAST_RESIDUAL) {
        RowMajorMatrixXd shaped = shaped_reference();
        const double shaped_m = predict(shaped);
        diagnostics.fallback_residual_m = shaped_m;
        diagnostics.fallback_reason += feedforward::LeastResidualChoice(shaped_m, diagnostics.raw_residual_m);
        // Shaped at 0.3 mm against raw at 0.8 mm returns the shaped reference; a tie stays with
        // raw.
        if (shaped_m < diagnostics.raw_residual_m) {
          diagnostics.output = "shaped_reference";
          result.command_rad = std::move(shaped);
        }
      }
    }
  }
  // Only a model failure leaves NaN in a command, and a command with NaN is
  // never returned, whatever it is labelled.
  feedforward::RefuseNonFinite(*this, result.command_rad.allFinite(), "a command");

  // Measured after the fallback has been settled, so the peaks, ratios and command excesses belong
  // to the returned command and not to a rejected one.
  const feedforward::CommandPeaks peaks = feedforward::MeasurePeaks(result.command_rad, t);
  diagnostics.peak_velocity_rad_s = peaks.velocity_rad_s;
  diagnostics.peak_acceleration_rad_s2 = peaks.acceleration_rad_s2;
  diagnostics.peak_jerk_rad_s3 = peaks.jerk_rad_s3;
  const feedforward::Roughness raw = feedforward::MeasureRoughness(reference_rad, t);
  const feedforward::Roughness returned = feedforward::MeasureRoughness(result.command_rad, t);
  diagnostics.acceleration_ratio = feedforward::LargestRatio(returned.acceleration_rad_s2, raw.acceleration_rad_s2);
  diagnostics.jerk_ratio = feedforward::LargestRatio(returned.jerk_rad_s3, raw.jerk_rad_s3);
  if (drive.limits) diagnostics.limit_excesses = feedforward::FindExcesses(result.command_rad, t, *drive.limits);
  if (drive.effort_nm) {
    const std::vector<LimitExcess> effort =
        feedforward::FindEffortExcesses(diagnostics.reference_torque_nm, t, *drive.effort_nm);
    // Appended after the command's own excesses, so the refusal below, which reports only the
    // first entry, names an effort limit only when no command limit is passed.
    diagnostics.limit_excesses.insert(diagnostics.limit_excesses.end(), effort.begin(), effort.end());
  }
  // Under the other policies the command is returned with its excesses listed, and the caller has
  // to look at them.
  if (options.limit_policy == LimitPolicy::REFUSE && !diagnostics.limit_excesses.empty()) {
    feedforward::RefuseExcess(diagnostics.limit_excesses.front(), arm_.dynamics().joint_names());
  }
  return result;
}

}  // namespace vantrel::control::runtime
