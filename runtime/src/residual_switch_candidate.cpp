/*
 * Evaluates one candidate switch from the raw command to the shaped branch, a segment of a given
 * number of samples ending on the attach sample. EvaluateCandidate cuts out the raw states, blends
 * them with the time-advanced shaped branch into a target, eases a reference from one to the other
 * and passes it to the modal-aware or the command-space solve. MeasureSegment then composes the
 * solved segment into the whole output and records jumps, margins and duration. Errors thrown by
 * the solve become a failed Attempt, while those from sampling, blending or measuring reach the
 * caller.
 */
#include "residual_switch_candidate.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "candidate_solves.h"
#include "switch_output.h"
#include "vantrel/control/shaper/blending.h"
#include "vantrel/control/shaper/discrete_modal_cascade.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/smootherstep.h"

namespace vantrel::control::shaper::detail {
namespace {

using native::RowMajorMatrixXd;
using util::timing::JointTrajectory;

// The advanced segment may end this far past the shaped branch's last time
// stamp: rounding of t + advance, not a branch that is too short.
constexpr double kReadyTolerance = 1e-12;
// A jerk margin of −1e-5 rad/s³ is rounding of the finite differences.
constexpr double kJerkTolerance = 1e-5;
// Slack on a dimensionless fraction: an output exactly at the permitted extra duration is not
// refused over rounding in the subtraction and division.
constexpr double kExtraDurationTolerance = 1e-12;

constexpr const char* kNotReady = "the aligned shaped branch was not ready";
constexpr const char* kToleranceExceeded = "the constrained switch solve exceeded constraint tolerance";

// Raw and target states over the candidate's samples, [d, joints] each.
struct CandidateBlocks {
  // Row 0 is the switch start and the last row the attach sample; row i of the raw and target
  // blocks shares one raw time stamp.
  RowMajorMatrixXd raw_positions, raw_velocities, raw_accelerations;
  RowMajorMatrixXd target_positions, target_velocities, target_accelerations;
};

// Puts the solve and the length in front of a failure text, for example "modal_aware duration=12:
// ".
std::string SourcePrefix(ResidualSwitchCandidateSource source, std::size_t duration_samples) {
  return std::string(source == ResidualSwitchCandidateSource::MODAL_AWARE ? "modal_aware duration="
                                                                           : "command_space duration=") +
         std::to_string(duration_samples) + ": ";
}

// The reference eases from the raw command onto the target branch with a
// smootherstep, so that it starts exactly on the one and ends exactly on the
// other; its velocities and accelerations are finite differences inside and
// the exact raw and target states at the two ends.
JointTrajectory ReferenceSegment(const CandidateBlocks& blocks, const Eigen::VectorXd& time) {
  const Eigen::Index samples = blocks.raw_positions.rows();
  RowMajorMatrixXd positions(samples, blocks.raw_positions.cols());
  for (Eigen::Index i = 0; i < samples; ++i) {
    // Five samples give progress 0, 0.25, 0.5, 0.75 and 1. A single sample would divide by zero,
    // so it takes the target end.
    const double progress = samples == 1 ? 1.0 : static_cast<double>(i) / static_cast<double>(samples - 1);
    const double sigma = util::Smootherstep(progress);
    positions.row(i) = sigma * blocks.target_positions.row(i) + (1.0 - sigma) * blocks.raw_positions.row(i);
  }
  const JointTrajectory eased(positions, std::nullopt, std::nullopt, time);
  RowMajorMatrixXd velocities = eased.velocities();
  RowMajorMatrixXd accelerations = eased.accelerations();
  velocities.row(0) = blocks.raw_velocities.row(0);
  accelerations.row(0) = blocks.raw_accelerations.row(0);
  // Written after row 0 on purpose: with a single sample both ends are the same row, and the
  // target states win, as they do for the position.
  velocities.row(samples - 1) = blocks.target_velocities.row(samples - 1);
  accelerations.row(samples - 1) = blocks.target_accelerations.row(samples - 1);
  return JointTrajectory(std::move(positions), std::move(velocities), std::move(accelerations), time);
}

// Boundary states for the command-space solve: the raw state at the switch start and the target
// state at the attach sample, turned from rows into column vectors.
SwitchEnds EndsOf(const CandidateBlocks& blocks) {
  const Eigen::Index last = blocks.target_positions.rows() - 1;
  return SwitchEnds{blocks.raw_positions.row(0).transpose(),         blocks.raw_velocities.row(0).transpose(),
                    blocks.raw_accelerations.row(0).transpose(),     blocks.target_positions.row(last).transpose(),
                    blocks.target_velocities.row(last).transpose(), blocks.target_accelerations.row(last).transpose()};
}

std::string FirstLine(const char* text) {
  std::string line(text);
  const std::size_t newline = line.find('\n');
  if (newline != std::string::npos) line.resize(newline);
  return line;
}

// Records a failed solve as a kept attempt without a trajectory. The detail prefix reads
// `diagnostics.source`, so the source must be set before this is called.
void FailSolve(Attempt& attempt, const std::string& status, std::size_t duration_samples) {
  attempt.status = status;
  attempt.detail = SourcePrefix(attempt.diagnostics.source, duration_samples) + status;
  attempt.keep = true;
}

std::vector<double> ColumnPeaks(const RowMajorMatrixXd& values) {
  std::vector<double> peaks(static_cast<std::size_t>(values.cols()), 0.0);
  for (Eigen::Index j = 0; j < values.cols(); ++j) {
    // Eigen's maxCoeff needs at least one coefficient, so a matrix without rows reports a peak of
    // 0 per joint.
    peaks[static_cast<std::size_t>(j)] = values.rows() == 0 ? 0.0 : values.col(j).cwiseAbs().maxCoeff();
  }
  return peaks;
}

// One absolute difference per joint, not a single norm over the joints.
std::vector<double> RowDistance(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
  const Eigen::VectorXd distance = (a - b).cwiseAbs();
  return std::vector<double>(distance.data(), distance.data() + distance.size());
}

// Measures a solved segment against the limits and the raw duration; sets
// the rejection reason of the first failed check (the extra duration
// overrides).
void MeasureSegment(const CandidateContext& context, const CandidateBlocks& blocks, const JointTrajectory& segment,
                    std::size_t switch_start_index, ResidualSwitchCandidateDiagnostics& diagnostics) {
  const ResidualSwitchRequest& request = context.request;
  const std::size_t attach = request.attach_index;
  // The stop index is exclusive; without one the output ends with the attach sample itself.
  const std::size_t output_stop = request.output_stop_index.value_or(attach + 1);
  diagnostics.native_sample_count = static_cast<std::size_t>(segment.sample_count());
  const JointTrajectory composed =
      ComposeSwitchOutput(request.raw_trajectory, request.shaped_trajectory, switch_start_index, segment, attach,
                          output_stop, request.advance_s, context.shaping_weight);

  const Eigen::Index last = segment.sample_count() - 1;
  // The jump at the attach sample is taken against the row that follows it in the composed output.
  // When the output stops there, no such row exists and the target's own acceleration at the
  // attach sample stands in.
  const Eigen::VectorXd next_acceleration =
      attach + 1 < output_stop ? composed.accelerations().row(static_cast<Eigen::Index>(attach) + 1).transpose()
                               : blocks.target_accelerations.row(blocks.target_accelerations.rows() - 1).transpose();
  diagnostics.peak_jerk_rad_s3 = ColumnPeaks(segment.jerks());
  diagnostics.switch_start_acceleration_jump_rad_s2 =
      RowDistance(segment.accelerations().row(0).transpose(), blocks.raw_accelerations.row(0).transpose());
  diagnostics.attach_acceleration_jump_rad_s2 =
      RowDistance(next_acceleration, segment.accelerations().row(last).transpose());

  const util::timing::JointStateLimits& limits = request.state_limits;
  diagnostics.acceleration_limit_margin_rad_s2 = LimitMargins(segment.accelerations(), limits.qdd);
  diagnostics.velocity_limit_margin_rad_s = LimitMargins(segment.velocities(), limits.qd);
  diagnostics.position_limit_margin_rad = LimitMargins(segment.positions, limits.q);
  diagnostics.jerk_limit_margin_rad_s3 = LimitMargins(segment.jerks(), limits.qddd);

  const auto& jerk_margins = diagnostics.jerk_limit_margin_rad_s3;
  // Only the jerk margin can reject here; the other margins are just recorded. A margin is
  // negative beyond its limit, so −2e-5 rejects and −5e-6 passes as rounding. A reason already in
  // the diagnostics is kept.
  if (jerk_margins && !jerk_margins->empty() &&
      *std::min_element(jerk_margins->begin(), jerk_margins->end()) < -kJerkTolerance &&
      !diagnostics.smoothness_rejection_reason) {
    diagnostics.smoothness_rejection_reason = "jerk threshold was exceeded";
  }

  if (request.raw_command_duration_s) {
    const double raw_duration_s = *request.raw_command_duration_s;
    // The negated comparison also catches NaN, and zero must not reach the division below.
    if (!(raw_duration_s > 0.0)) throw native::InvalidArgumentError("raw_command_duration_s must be positive");
    const double output_duration_s = composed.time[composed.time.size() - 1] - composed.time[0];
    // Relative growth over the raw command: 2.0 s stretched to 2.1 s gives 0.05, and an output
    // shorter than the raw command gives a negative value.
    const double fraction = (output_duration_s - raw_duration_s) / raw_duration_s;
    diagnostics.extra_duration_fraction = fraction;
    if (request.max_extra_duration_fraction &&
        fraction > *request.max_extra_duration_fraction + kExtraDurationTolerance) {
      diagnostics.smoothness_rejection_reason = "extra-duration threshold was exceeded";
    }
  }
}

}  // namespace

Attempt EvaluateCandidate(const CandidateContext& context, std::size_t duration_samples,
                          util::trajopt::TrajectoryQpWorkspace* qp_workspace, ModalSwitchWorkspace* modal_workspace) {
  const ResidualSwitchRequest& request = context.request;
  const JointTrajectory& raw = request.raw_trajectory;
  const JointTrajectory& shaped = request.shaped_trajectory;
  // With attach index 99 and 20 samples the segment covers rows 80 to 99. `duration_samples` must
  // lie between 1 and `attach_index` + 1: more wraps the unsigned subtraction, and zero leaves no
  // last sample to read.
  const std::size_t switch_start = request.attach_index + 1 - duration_samples;
  const auto start = static_cast<Eigen::Index>(switch_start);
  const auto samples = static_cast<Eigen::Index>(duration_samples);

  Attempt attempt;
  attempt.diagnostics.duration_samples = duration_samples;
  attempt.diagnostics.switch_start_index = switch_start;
  attempt.diagnostics.source =
      request.modal_config ? ResidualSwitchCandidateSource::MODAL_AWARE : ResidualSwitchCandidateSource::COMMAND_SPACE;

  const Eigen::VectorXd time = raw.time.segment(start, samples);
  // The shaped branch is read `advance_s` ahead of the raw clock: with an advance of 0.2 s, the
  // raw sample at 1.0 s meets the shaped state at 1.2 s.
  Eigen::VectorXd queries = time.array() + request.advance_s;
  const double shaped_end_s = shaped.time[shaped.time.size() - 1];
  // Time stamps ascend, so checking the last query covers the earlier ones. This return comes
  // before any solve and, unlike a failed solve, does not set `keep`.
  if (queries[samples - 1] > shaped_end_s + kReadyTolerance) {
    attempt.status = kNotReady;
    attempt.detail = "duration=" + std::to_string(duration_samples) + ": " + kNotReady;
    return attempt;
  }
  // An overshoot within the tolerance is pulled back onto the last time stamp, so that no query
  // lies past the branch's end.
  queries = queries.cwiseMin(shaped_end_s);
  const SampledState advanced = SampleShapedBranch(shaped, queries);

  const double w = context.shaping_weight;
  CandidateBlocks blocks{raw.positions.middleRows(start, samples), raw.velocities().middleRows(start, samples),
                         raw.accelerations().middleRows(start, samples), RowMajorMatrixXd(), RowMajorMatrixXd(),
                         RowMajorMatrixXd()};
  // The same constant weight goes into all three blends, so the target velocities and
  // accelerations stay those of the target positions.
  blocks.target_positions = BlendArrays(blocks.raw_positions, advanced.positions, w);
  blocks.target_velocities = BlendArrays(blocks.raw_velocities, advanced.velocities, w);
  blocks.target_accelerations = BlendArrays(blocks.raw_accelerations, advanced.accelerations, w);
  // ReferenceSegment walks both blocks with the raw block's row count, so their shapes have to
  // agree first.
  if (blocks.raw_positions.rows() != blocks.target_positions.rows() ||
      blocks.raw_positions.cols() != blocks.target_positions.cols()) {
    throw native::InvalidArgumentError("switch reference segments must have matching shapes");
  }
  const JointTrajectory reference = ReferenceSegment(blocks, time);

  std::optional<JointTrajectory> segment;
  try {
    if (attempt.diagnostics.source == ResidualSwitchCandidateSource::MODAL_AWARE) {
      segment = SolveModalAwareCandidate(context, switch_start, reference, attempt.diagnostics, modal_workspace);
    } else {
      segment = SolveCommandSpaceCandidate(context, reference, EndsOf(blocks), attempt.diagnostics, qp_workspace);
      // The command-space solve reports a missed tolerance by returning nothing rather than by
      // throwing.
      if (!segment) {
        FailSolve(attempt, kToleranceExceeded, duration_samples);
        return attempt;
      }
    }
  } catch (const ModalCascadeStabilityError& error) {
    // Handled ahead of the general case because this error also carries the sample period and
    // spectral radius, which the attempt passes on.
    FailSolve(attempt, FirstLine(error.what()), duration_samples);
    attempt.cascade_sample_period_s = error.sample_period_s;
    attempt.cascade_spectral_radius = error.spectral_radius;
    return attempt;
  } catch (const std::exception& error) {
    FailSolve(attempt, FirstLine(error.what()), duration_samples);
    return attempt;
  }

  // Runs before the segment is moved into the attempt, and outside the try block, so an invalid
  // raw duration throws to the caller instead of counting as a failed solve.
  MeasureSegment(context, blocks, *segment, switch_start, attempt.diagnostics);
  attempt.start_index = switch_start;
  attempt.trajectory = std::move(segment);
  // A rejected segment still keeps its trajectory and measurements; the rejection reason just
  // becomes the status.
  attempt.status = attempt.diagnostics.smoothness_rejection_reason.value_or("");
  attempt.keep = true;
  return attempt;
}

}  // namespace vantrel::control::shaper::detail
