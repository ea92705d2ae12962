/*
 * Turns one switch duration into an Attempt: a reference is built from the request, one of two
 * solvers fits a segment to it, the segment is laid onto its end states, and the composed output
 * is checked against the limits and, when a model is present, against predicted vibration.
 * CandidateContext carries what stays the same between durations, including the output rows after
 * the attach sample. Diagnostics fill in step by step, and the splice and vibration checks run
 * only while no rejection reason is set.
 */
#include "residual_switch_candidate.h"

#include <exception>
#include <map>
#include <string>
#include <utility>

#include "candidate_measures.h"
#include "candidate_reference.h"
#include "candidate_solves.h"
#include "segment_ends.h"
#include "vantrel/control/shaper/discrete_modal_cascade.h"

namespace vantrel::control::shaper::detail {
namespace {

constexpr const char* kNotReady = "the aligned shaped branch was not ready";
constexpr const char* kToleranceExceeded = "the constrained switch solve exceeded constraint tolerance";
constexpr const char* kResidualRatioExceeded = "the predicted residual exceeded its ratio to plain shaping";

std::string SourcePrefix(ResidualSwitchCandidateSource source, std::size_t duration_samples) {
  // For 12 samples solved in command space the prefix is "command_space duration=12: ".
  return std::string(source == ResidualSwitchCandidateSource::MODAL_AWARE ? "modal_aware duration="
                                                                           : "command_space duration=") +
         std::to_string(duration_samples) + ": ";
}

// Solver texts carry hints on further lines; the attempt keeps the first.
std::string FirstLine(const char* text) {
  std::string line(text);
  const std::size_t newline = line.find('\n');
  if (newline != std::string::npos) line.resize(newline);
  return line;
}

// Reads the source and duration back from the diagnostics, so both must be set before the call.
// The trajectory stays empty, which makes feasible() false, while keep lets the search cache the
// failure instead of solving the duration again.
void FailSolve(Attempt& attempt, const std::string& status) {
  attempt.status = status;
  attempt.detail = SourcePrefix(attempt.diagnostics.source, attempt.diagnostics.duration_samples) + status;
  attempt.keep = true;
}

}  // namespace

// Holds the request by reference, so the request must outlive the context. Members initialise in
// declaration order: output_stop_index has to stay declared before output_tail, whose sampling
// reads it.
CandidateContext::CandidateContext(const ResidualSwitchRequest& request_in, double shaping_weight_in,
                                   double sample_time_s_in, bool condense_post_switch_states_in,
                                   const SwitchVibrationModel* vibration_model_in)
    : request(request_in),
      shaping_weight(shaping_weight_in),
      sample_time_s(sample_time_s_in),
      condense_post_switch_states(condense_post_switch_states_in),
      vibration_model(vibration_model_in),
      output_stop_index(request_in.output_stop_index.value_or(request_in.attach_index + 1)),
      output_tail(SwitchOutputTail(request_in.raw_trajectory, request_in.shaped_trajectory, request_in.attach_index,
                                   output_stop_index, request_in.advance_s, shaping_weight_in)) {}

util::timing::JointTrajectory CandidateContext::ComposeOutput(std::size_t switch_start_index,
                                                              const util::timing::JointTrajectory& segment) const {
  return ComposeSwitchOutput(request.raw_trajectory, switch_start_index, segment, request.attach_index,
                             output_stop_index, output_tail);
}

Attempt EvaluateCandidate(const CandidateContext& context, std::size_t duration_samples,
                          util::trajopt::TrajectoryQpWorkspace* qp_workspace, ModalSwitchWorkspace* modal_workspace) {
  const ResidualSwitchRequest& request = context.request;
  // The duration counts the attach sample itself: attach 60 with 12 samples starts at 49 and
  // covers 49 to 60. Adding 1 before subtracting keeps the unsigned result from wrapping when the
  // duration is attach_index + 1, which gives 0.
  const std::size_t switch_start = request.attach_index + 1 - duration_samples;
  Attempt attempt;
  ResidualSwitchCandidateDiagnostics& diagnostics = attempt.diagnostics;
  diagnostics.duration_samples = duration_samples;
  diagnostics.switch_start_index = switch_start;
  diagnostics.source =
      request.modal_config ? ResidualSwitchCandidateSource::MODAL_AWARE : ResidualSwitchCandidateSource::COMMAND_SPACE;

  // Stands outside the try block, so an exception from building the reference reaches the caller
  // instead of becoming a failed attempt.
  const std::optional<CandidateReference> reference = BuildCandidateReference(context, duration_samples);
  if (!reference) {
    // Not kept: the same duration is evaluated again when probed again.
    attempt.status = kNotReady;
    attempt.detail = "duration=" + std::to_string(duration_samples) + ": " + kNotReady;
    return attempt;
  }

  std::optional<util::timing::JointTrajectory> segment;
  try {
    if (diagnostics.source == ResidualSwitchCandidateSource::MODAL_AWARE) {
      segment = SolveModalAwareCandidate(context, switch_start, reference->segment, diagnostics, modal_workspace);
    } else {
      segment = SolveCommandSpaceCandidate(context, reference->segment, reference->ends, diagnostics, qp_workspace);
      // This solver reports an exceeded tolerance by returning no segment; its other failures
      // arrive as exceptions below.
      if (!segment) {
        FailSolve(attempt, kToleranceExceeded);
        return attempt;
      }
    }
  } catch (const ModalCascadeStabilityError& error) {
    // This handler comes before the general one so that the period and spectral radius carried by
    // the error reach the attempt.
    FailSolve(attempt, FirstLine(error.what()));
    attempt.cascade_sample_period_s = error.sample_period_s;
    attempt.cascade_spectral_radius = error.spectral_radius;
    return attempt;
  } catch (const std::exception& error) {
    FailSolve(attempt, FirstLine(error.what()));
    return attempt;
  }

  // The segment as the output gets it: laid onto its ends, measured, and
  // judged by what a drive reads across both splices.
  const auto measure = [&](const util::timing::JointTrajectory& laid) {
    util::timing::JointTrajectory composed =
        MeasureSegment(context, laid, switch_start, reference->ends, diagnostics);
    // A reason already present is kept, so the splice check cannot replace an earlier, more direct
    // cause.
    if (!diagnostics.smoothness_rejection_reason) {
      diagnostics.smoothness_rejection_reason = SpliceRejection(composed, switch_start, request.attach_index,
                                                                request.state_limits, context.sample_time_s);
    }
    return composed;
  };
  // Snapshot of the diagnostics before measure writes to them. A second laying can then start from
  // the solver's own figures, free of the first laying's measurements and rejection.
  const ResidualSwitchCandidateDiagnostics solved = diagnostics;
  util::timing::JointTrajectory laid = EaseSegmentOntoEnds(*segment, reference->ends);
  util::timing::JointTrajectory output = measure(laid);
  // Rebuilding is tried only when laying or measuring caused the rejection. A reason set by the
  // solve itself would still be in the restored snapshot, so a second attempt could not pass.
  if (diagnostics.smoothness_rejection_reason && !solved.smoothness_rejection_reason) {
    ResidualSwitchCandidateDiagnostics eased = std::move(diagnostics);
    diagnostics = solved;
    // Starts again from the solved segment, not from the eased one, so the segment must stay
    // intact until both layings are done.
    util::timing::JointTrajectory rebuilt = RebuildSegmentOntoEnds(*segment, reference->ends);
    util::timing::JointTrajectory rebuilt_output = measure(rebuilt);
    if (diagnostics.smoothness_rejection_reason) {
      diagnostics = std::move(eased);  // rejected either way: the splice closer to the solve is reported
    } else {
      // The diagnostics already describe the rebuilt segment here, so the segment and output are
      // replaced to match them.
      laid = std::move(rebuilt);
      output = std::move(rebuilt_output);
    }
  }
  // Only a segment the limits accept is worth its vibration's prediction.
  if (context.vibration_model != nullptr && !diagnostics.smoothness_rejection_reason) {
    const SwitchVibrationModel& model = *context.vibration_model;
    const std::map<std::size_t, double> peaks = model.PredictPeaks(output, switch_start, request.attach_index);
    if (const std::optional<std::string> excess = model.RatioRejection(peaks)) {
      diagnostics.smoothness_rejection_reason = kResidualRatioExceeded;
      attempt.detail = SourcePrefix(diagnostics.source, duration_samples) + kResidualRatioExceeded + ": " + *excess;
      attempt.residual_excess = model.WorstExcess(peaks);
    }
    // Recorded whether or not the ratio was exceeded, so a refused candidate still reports its
    // predicted peaks.
    diagnostics.predicted_peak_residual_by_axis_rad = peaks;
  }
  // The attempt returns the laid segment that was measured, not the raw solver result.
  segment = std::move(laid);
  attempt.start_index = switch_start;
  attempt.trajectory = std::move(segment);
  attempt.status = diagnostics.smoothness_rejection_reason.value_or("");
  attempt.keep = true;
  return attempt;
}

}  // namespace vantrel::control::shaper::detail
