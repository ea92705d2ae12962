#include "candidate_solves.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "switch_output.h"
#include "vantrel/util/trajopt/plan_trajectory_qp.h"

namespace vantrel::control::shaper::detail {
namespace {

using native::RowMajorMatrixXd;
using util::timing::JointTrajectory;

// The native checks of the resampled modal solve pass at this tolerance;
// the first check over it names the rejection.
constexpr double kNativeTolerance = 1e-7;
// The share of the accepted residual a modal-aware solve is bounded to: the
// rest is room for what the model does not know, the modes between the poses
// its schedules hold (a tenth to a fifth of the residual, measured against a
// plant that takes every pose's own modes) and what laying the segment onto
// its ends adds. The bound never exceeds plain shaping's own residual
// either: a segment solved up to a looser bound sits on it (the objective
// trades what it leaves above for tracking), and the switch would then
// give back up to that much of the shaping's gain on every move it takes.
constexpr double kSolvedShareOfAcceptedPeak = 0.75;

// The commands before a switch that starts at `switch_start_index`, reaching
// back at least `reach_samples` samples. The modal solve resamples the
// history on its coarse grid and needs it to reach one coarse period before
// the switch; a switch that starts sooner after the command's first sample
// gets that first command held before it, which is what the cascades assume
// anyway (they start at rest under the first command), so the modelled state
// is unchanged.
JointTrajectory CommandHistory(const JointTrajectory& raw, std::size_t switch_start_index, std::size_t reach_samples,
                               double sample_time_s) {
  const auto recorded = static_cast<Eigen::Index>(switch_start_index);
  const Eigen::Index held = std::max<Eigen::Index>(static_cast<Eigen::Index>(reach_samples) - recorded, 0);
  const Eigen::Index count = held + recorded;
  const Eigen::Index joints = raw.joint_count();
  RowMajorMatrixXd positions(count, joints), velocities(count, joints), accelerations(count, joints);
  Eigen::VectorXd time(count);
  for (Eigen::Index i = 0; i < held; ++i) {
    positions.row(i) = raw.positions.row(0);
    velocities.row(i) = raw.velocities().row(0);
    accelerations.row(i) = raw.accelerations().row(0);
    time[i] = raw.time[0] - static_cast<double>(held - i) * sample_time_s;
  }
  positions.bottomRows(recorded) = raw.positions.topRows(recorded);
  velocities.bottomRows(recorded) = raw.velocities().topRows(recorded);
  accelerations.bottomRows(recorded) = raw.accelerations().topRows(recorded);
  time.tail(recorded) = raw.time.head(recorded);
  return JointTrajectory(std::move(positions), std::move(velocities), std::move(accelerations), std::move(time));
}

// The output after the attach sample, which the modal solve takes as known.
std::optional<JointTrajectory> FixedTail(const CandidateContext& context) {
  const SampledState& tail = context.output_tail;
  const Eigen::Index count = tail.positions.rows();
  if (count == 0) return std::nullopt;
  const Eigen::Index first = static_cast<Eigen::Index>(context.request.attach_index) + 1;
  return JointTrajectory(tail.positions, tail.velocities, tail.accelerations,
                         context.request.raw_trajectory.time.segment(first, count));
}

std::optional<std::vector<double>> TerminalResidualBounds(const ResidualSwitchModalConfig& config,
                                                          std::size_t modelled_axes) {
  if (!config.max_terminal_residual_rad) return std::nullopt;
  std::vector<double> bounds;
  if (const auto* scalar = std::get_if<double>(&*config.max_terminal_residual_rad)) {
    bounds.assign(modelled_axes, *scalar);
  } else {
    bounds = std::get<std::vector<double>>(*config.max_terminal_residual_rad);
  }
  if (bounds.empty()) return std::nullopt;
  return bounds;
}

// The caller's bounds, tightened on every axis to a share of what the search
// accepts and to plain shaping's residual, so that the solve seeks a segment
// that cancels the vibration the raw command excited rather than any segment
// within the limits. Left as they
// are when the model does not cover every axis the solve models, or when a
// list of bounds does not match them (the solve refuses that itself).
std::optional<std::vector<double>> AcceptedResidualBounds(std::optional<std::vector<double>> bounds,
                                                          const std::map<std::size_t, native::RowMajorMatrixXd>& modes,
                                                          const SwitchVibrationModel* model) {
  if (model == nullptr || !std::isfinite(model->ratio_to_plain_shaping) ||
      model->plain_shaping_peak_rad.size() != modes.size() || (bounds && bounds->size() != modes.size())) {
    return bounds;
  }
  if (!bounds) bounds.emplace(modes.size(), std::numeric_limits<double>::infinity());
  std::size_t position = 0;
  for (const auto& entry : modes) {
    double& bound = (*bounds)[position++];
    bound = std::min({bound, kSolvedShareOfAcceptedPeak * model->AcceptedPeakRad(entry.first),
                      model->PlainPeakRad(entry.first)});
  }
  return bounds;
}

void CopyModalMeasures(const ResampledExplicitModalSwitchOptimizationResult& result,
                       ResidualSwitchCandidateDiagnostics& diagnostics) {
  const ExplicitModalSwitchQpReport& report = result.coarse_result.report;
  diagnostics.planning_time_s = result.total_time_s;
  diagnostics.preparation_time_s = result.preparation_time_s;
  diagnostics.reconstruction_and_validation_time_s = result.reconstruction_and_validation_time_s;
  diagnostics.normalized_terminal_residual_energy = result.normalized_terminal_residual_energy;
  diagnostics.terminal_rms_residual_by_axis_rad = result.terminal_rms_residual_by_axis_rad;
  diagnostics.terminal_peak_residual_by_axis_rad = result.terminal_peak_residual_by_axis_rad;
  diagnostics.optimization_sample_count = static_cast<std::size_t>(result.coarse_result.trajectory.sample_count());
  diagnostics.qp_variable_count = report.variable_count;
  diagnostics.qp_constraint_count = report.constraint_count;
  diagnostics.qp_matrix_storage_bytes = report.matrix_storage_bytes;
  diagnostics.assembly_time_s = report.assembly_time_s;
  diagnostics.conic_conversion_time_s = report.conic_conversion_time_s;
  diagnostics.solve_time_s = report.solve_time_s;
  diagnostics.solver_setup_time_s = report.solver_setup_time_s;
  diagnostics.solver_iteration_time_s = report.solver_iteration_time_s;
  diagnostics.solver_cache_hit = report.solver_cache_hit;
  diagnostics.solver_update_time_s = report.solver_update_time_s;
  diagnostics.solver_cache_hits = report.solver_cache_hits;
  diagnostics.solver_cache_misses = report.solver_cache_misses;
  diagnostics.solver_cache_entry_count = report.solver_cache_entry_count;
  diagnostics.solver_cache_estimated_bytes = report.solver_cache_estimated_bytes;
  diagnostics.continuous_jerk_limit_margin_rad_s3 = result.continuous_jerk_limit_margin_rad_per_s3;
}

}  // namespace

const char* NativeCheckRejection(const ResampledExplicitModalSwitchOptimizationResult& result) {
  if (result.NativeConstraintsSatisfied()) return nullptr;
  if (result.max_terminal_residual_bound_violation_rad > kNativeTolerance) {
    return "terminal residual bound was exceeded on the native reconstruction";
  }
  const auto& margins = result.continuous_jerk_limit_margin_rad_per_s3;
  if (margins && !margins->empty() && *std::min_element(margins->begin(), margins->end()) < -kNativeTolerance) {
    return "continuous jerk Bernstein certificate was exceeded on the coarse solution";
  }
  return "joint limits were exceeded on the native reconstruction";
}

std::optional<JointTrajectory> SolveCommandSpaceCandidate(const CandidateContext& context,
                                                          const JointTrajectory& reference, const SwitchEnds& ends,
                                                          ResidualSwitchCandidateDiagnostics& diagnostics,
                                                          util::trajopt::TrajectoryQpWorkspace* workspace) {
  const ResidualSwitchRequest& request = context.request;
  util::trajopt::TrajectoryQpRequest qp;
  qp.limits = request.state_limits;
  qp.q0 = ends.start_position;
  qp.qd0 = ends.start_velocity;
  qp.qdd0 = ends.start_acceleration;
  qp.q1 = ends.end_position;
  qp.qd1 = ends.end_velocity;
  qp.qdd1 = ends.end_acceleration;
  qp.w_acc = request.acceleration_weight;
  qp.w_jerk = request.jerk_weight;
  qp.w_track = request.tracking_weight;
  qp.feasible_only = false;
  qp.qtraj_ref = reference.Copy();

  auto [planned, report] = util::trajopt::PlanTrajectoryQp(qp, workspace);
  diagnostics.solver_cache_hit = report.solver_cache_hit;
  diagnostics.solve_time_s = report.solve_call_time_s;
  diagnostics.solver_update_time_s = report.solver_update_time_s;
  diagnostics.solver_cache_hits = static_cast<std::size_t>(report.solver_cache_hits);
  diagnostics.solver_cache_misses = static_cast<std::size_t>(report.solver_cache_misses);
  diagnostics.solver_cache_entry_count = static_cast<std::size_t>(report.solver_cache_entry_count);
  diagnostics.solver_cache_estimated_bytes = static_cast<std::size_t>(report.solver_cache_estimated_bytes);
  if (!report.all_constraints_satisfied) return std::nullopt;
  // The planner's grid starts at 0; the segment lives on the raw samples it
  // replaces, as a modal-aware segment does.
  return JointTrajectory(planned.positions, planned.velocities(), planned.accelerations(), reference.time,
                         std::nullopt, planned.jerks());
}

JointTrajectory SolveModalAwareCandidate(const CandidateContext& context, std::size_t switch_start_index,
                                         const JointTrajectory& reference,
                                         ResidualSwitchCandidateDiagnostics& diagnostics,
                                         ModalSwitchWorkspace* workspace) {
  const ResidualSwitchRequest& request = context.request;
  const ResidualSwitchModalConfig& config = *request.modal_config;
  const std::size_t output_stop = context.output_stop_index;

  std::map<std::size_t, native::RowMajorMatrixXd> modes;
  for (std::size_t axis = 0; axis < request.modal_params_by_axis.size(); ++axis) {
    modes.emplace(axis, request.modal_params_by_axis[axis]);
  }
  const std::size_t modelled_axes = modes.size();
  JointTrajectory history = CommandHistory(request.raw_trajectory, switch_start_index,
                                           static_cast<std::size_t>(reference.sample_count()) + 1,
                                           context.sample_time_s);
  const auto held = static_cast<std::size_t>(history.sample_count()) - switch_start_index;
  ExplicitModalSwitchRequest modal{reference.Copy(), std::move(history)};
  modal.fixed_tail = FixedTail(context);
  modal.limits = request.state_limits;
  modal.modes_rad_s_by_axis = std::move(modes);
  modal.terminal_horizon_s = config.terminal_horizon_s;
  modal.modal_objective_weight = config.objective_weight;
  modal.acceleration_weight = request.acceleration_weight;
  modal.jerk_weight = request.jerk_weight;
  modal.tracking_weight = request.tracking_weight;
  modal.condense_post_switch_states = context.condense_post_switch_states;
  modal.max_terminal_residual_rad = AcceptedResidualBounds(TerminalResidualBounds(config, modelled_axes),
                                                           modal.modes_rad_s_by_axis, context.vibration_model);
  // The solve predicts the vibration as the model does, sample by sample
  // at the native period, whatever grid it plans on (a coarse cascade
  // misses what the acceptance asks by more than it allows), when the model
  // covers every axis the solve models. The segment's own poses are known
  // only once it is solved: the first solve takes the modes of its
  // reference's; when the segment it returns passes other poses and, with
  // their modes, leaves more than the search accepts, the solve runs once
  // more with them, so that what it cancels is what its segment leaves.
  const SwitchVibrationModel* model = context.vibration_model;
  const bool scheduled = model != nullptr && model->raw_schedules.size() == modelled_axes;
  const auto schedule_along = [&](const SwitchVibrationModel::PoseSources& segment) {
    for (const auto& entry : model->raw_schedules) {
      modal.modes_schedule_by_axis[entry.first] =
          model->OutputSchedule(entry.first, held, switch_start_index, request.attach_index, output_stop, segment);
    }
  };
  SwitchVibrationModel::PoseSources segment;
  if (scheduled) {
    segment = model->LocatePoses(reference.positions, switch_start_index);
    schedule_along(segment);
  }
  const double frequency_hz = config.ResolveOptimizationFrequencyHz(context.sample_time_s);
  ResampledExplicitModalSwitchOptimizationResult result =
      SolveResampledExplicitModalSwitchTrajectory(modal, frequency_hz, workspace);
  if (scheduled && result.NativeConstraintsSatisfied()) {
    SwitchVibrationModel::PoseSources solved = model->LocatePoses(result.trajectory.positions, switch_start_index);
    const JointTrajectory output = context.ComposeOutput(switch_start_index, result.trajectory);
    if (solved != segment &&
        model->RatioRejection(model->PredictPeaks(output, switch_start_index, request.attach_index))) {
      schedule_along(solved);
      result = SolveResampledExplicitModalSwitchTrajectory(modal, frequency_hz, workspace);
    }
  }
  CopyModalMeasures(result, diagnostics);
  if (const char* rejection = NativeCheckRejection(result)) diagnostics.smoothness_rejection_reason = rejection;
  return std::move(result.trajectory);
}

}  // namespace vantrel::control::shaper::detail
