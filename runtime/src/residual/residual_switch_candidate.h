#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "switch_output.h"
#include "switch_vibration_model.h"
#include "vantrel/control/shaper/modal_switch_workspace.h"
#include "vantrel/control/shaper/residual_switch_diagnostics.h"
#include "vantrel/control/shaper/residual_switch_request.h"
#include "vantrel/util/timing/joint_trajectory.h"
#include "vantrel/util/trajopt/trajectory_qp_workspace.h"

namespace vantrel::control::shaper::detail {

/// One evaluated switch candidate, as the search keeps it.
struct Attempt {
  /// First raw sample the segment replaces; 0 without a segment.
  std::size_t start_index = 0;
  /// The segment, present when the QP produced one (even a rejected one).
  std::optional<util::timing::JointTrajectory> trajectory;
  ResidualSwitchCandidateDiagnostics diagnostics;
  /// Failure or rejection text; empty for an accepted segment.
  std::string status;
  /// What the search adds to its fallback reasons, when anything.
  std::optional<std::string> detail;
  /// Whether the search caches it; false when the shaped branch was not
  /// ready, so that the duration is evaluated again when probed again.
  bool keep = false;
  /// The period and spectral radius of an unstable modal cascade.
  std::optional<double> cascade_sample_period_s;
  std::optional<double> cascade_spectral_radius;
  /// For a segment refused by the residual ratio alone: its worst predicted
  /// residual over the accepted one (`SwitchVibrationModel::WorstExcess`).
  std::optional<double> residual_excess;

  /// A segment that passed every check.
  bool feasible() const { return trajectory.has_value() && !diagnostics.smoothness_rejection_reason.has_value(); }
};

/// What every candidate evaluation of one planning call shares, read only.
struct CandidateContext {
  /// Samples the output's rows after the attach sample once, for every
  /// candidate. Requires attach_index < output stop <= raw sample count
  /// (the planner checks).
  /// @throws the errors of sampling the shaped branch.
  CandidateContext(const ResidualSwitchRequest& request, double shaping_weight, double sample_time_s,
                   bool condense_post_switch_states = true, const SwitchVibrationModel* vibration_model = nullptr);

  const ResidualSwitchRequest& request;
  /// The request's shaping weight, validated.
  double shaping_weight;
  /// The planner's native sample period, seconds.
  double sample_time_s;
  /// Whether modal-aware candidates condense the cascade states after the
  /// window (same optimum, smaller programme).
  bool condense_post_switch_states;
  /// The vibration every candidate's output is predicted and held to; null
  /// when the request models no axis.
  const SwitchVibrationModel* vibration_model;
  /// The request's output stop (the sample after the attach when unset).
  std::size_t output_stop_index;
  /// The output's rows after the attach sample (`SwitchOutputTail`), which
  /// no segment changes.
  SampledState output_tail;

  /// The whole output the segment from `switch_start_index` to the attach
  /// sample makes (`ComposeSwitchOutput`).
  /// @throws the argument errors of `ComposeSwitchOutput`.
  util::timing::JointTrajectory ComposeOutput(std::size_t switch_start_index,
                                              const util::timing::JointTrajectory& segment) const;
};

/// Evaluates the switch of `duration_samples` samples ending at the
/// request's attach sample: builds its reference segment from the raw
/// command (start) to the aligned, blended shaped branch (end), solves it
/// as a command-space trajectory QP or a modal-aware switch QP (resampled
/// to the native period), lays it exactly onto the raw and the attach
/// states (eased, or rebuilt when the eased splice breaks a limit; see
/// segment_ends.h), and measures it and the output it makes across both
/// splices against the limits (`MeasureSegment`, `SpliceRejection`). A
/// segment that passes is held to the context's vibration model: rejected
/// ("the predicted residual exceeded its ratio to plain shaping", the
/// figures in the attempt's detail and its excess in `residual_excess`)
/// when the whole output it makes leaves more than the ratio times plain
/// shaping's residual on a modelled axis.
///
/// Solve failures (std::exception raised while the QP is built or solved,
/// a constraint tolerance exceeded) and rejected segments come back inside
/// the attempt; the attempt records nothing outside itself. Only the two
/// workspaces change, and each is used by this call alone while it runs.
/// Several evaluations of one context may run at once on distinct
/// workspaces, once the request's trajectories carry their velocities and
/// accelerations.
///
/// Requires 1 <= `duration_samples` <= attach_index + 1 and attach_index <
/// output stop <= raw sample count (the planner checks).
/// @throws the errors of sampling the shaped branch and of building the
///   reference segment, "switch reference segments must have matching
///   shapes"; native::InvalidArgumentError "raw_command_duration_s must be
///   positive" for a solved segment; the errors of ComposeSwitchOutput for a
///   solved segment; anything not derived from std::exception.
Attempt EvaluateCandidate(const CandidateContext& context, std::size_t duration_samples,
                          util::trajopt::TrajectoryQpWorkspace* qp_workspace, ModalSwitchWorkspace* modal_workspace);

}  // namespace vantrel::control::shaper::detail
