#include "candidate_solves.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "switch_output.h"
#include "vantrel/control/shaper/blending.h"
#include "vantrel/util/trajopt/plan_trajectory_qp.h"

namespace vantrel::control::shaper::detail {
namespace {

using native::RowMajorMatrixXd;
using util::timing::JointTrajectory;

// The native checks of the resampled modal solve pass at this tolerance;
// the first check over it names the rejection.
constexpr double kNativeTolerance = 1e-7;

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

// The target branch at `time`: the shaped branch advanced by `advance_s`
// (its first sample held before it, its last after it) blended by `weight`
// with `raw_positions`, the raw command on the same stamps.
RowMajorMatrixXd TargetBranchPositions(const JointTrajectory& shaped, const Eigen::VectorXd& time,
                                       const RowMajorMatrixXd& raw_positions, double advance_s, double weight) {
  const Eigen::VectorXd queries = time.array() + advance_s;
  Eigen::Index before = 0;
  while (before < queries.size() && queries[before] <= shaped.time[0]) ++before;
  RowMajorMatrixXd positions(queries.size(), shaped.joint_count());
  positions.topRows(before).rowwise() = shaped.positions.row(0);
  if (before < queries.size()) {
    positions.bottomRows(queries.size() - before) =
        SampleShapedBranch(shaped, queries.tail(queries.size() - before)).positions;
  }
  return BlendArrays(raw_positions, positions, weight);
}

// The target branch over the history, the window and the tail, as the
// settled baseline of a modal switch (see `branch_settles_itself`).
JointTrajectory SettledBaseline(const CandidateContext& context, const JointTrajectory& history,
                                std::size_t switch_start_index, const JointTrajectory& reference,
                                const std::optional<JointTrajectory>& tail) {
  const ResidualSwitchRequest& request = context.request;
  const Eigen::Index window = reference.sample_count();
  const Eigen::Index tail_rows = tail ? tail->sample_count() : 0;
  RowMajorMatrixXd positions(history.sample_count() + window + tail_rows, history.joint_count());
  Eigen::VectorXd time(positions.rows());
  time << history.time, reference.time, (tail ? tail->time : Eigen::VectorXd());
  const double w = context.shaping_weight;
  positions.topRows(history.sample_count()) =
      TargetBranchPositions(request.shaped_trajectory, history.time, history.positions, request.advance_s, w);
  positions.middleRows(history.sample_count(), window) = TargetBranchPositions(
      request.shaped_trajectory, reference.time,
      request.raw_trajectory.positions.middleRows(static_cast<Eigen::Index>(switch_start_index), window),
      request.advance_s, w);
  // After the attach the output is the target branch itself.
  if (tail) positions.bottomRows(tail_rows) = tail->positions;
  return JointTrajectory(std::move(positions), std::nullopt, std::nullopt, std::move(time));
}

std::optional<JointTrajectory> FixedTail(const JointTrajectory& composed, std::size_t attach_index) {
  const Eigen::Index first = static_cast<Eigen::Index>(attach_index) + 1;
  const Eigen::Index count = composed.sample_count() - first;
  if (count <= 0) return std::nullopt;
  return JointTrajectory(composed.positions.bottomRows(count), composed.velocities().bottomRows(count),
                         composed.accelerations().bottomRows(count), composed.time.tail(count));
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
  const std::size_t output_stop = request.output_stop_index.value_or(request.attach_index + 1);
  const JointTrajectory composed =
      ComposeSwitchOutput(request.raw_trajectory, request.shaped_trajectory, switch_start_index, reference,
                          request.attach_index, output_stop, request.advance_s, context.shaping_weight);

  std::map<std::size_t, native::RowMajorMatrixXd> modes;
  for (std::size_t axis = 0; axis < request.modal_params_by_axis.size(); ++axis) {
    modes.emplace(axis, request.modal_params_by_axis[axis]);
  }
  const std::size_t modelled_axes = modes.size();
  // Settling the departure from a moving branch, both must start at rest:
  // the history then reaches back to where the advanced branch had not
  // begun to move.
  std::size_t reach = static_cast<std::size_t>(reference.sample_count()) + 1;
  if (request.branch_settles_itself) {
    const double lead_s = std::max(0.0, request.advance_s) + (request.raw_trajectory.time[0] -
                                                              request.shaped_trajectory.time[0]);
    reach = std::max(reach, switch_start_index + static_cast<std::size_t>(
                                                     std::ceil(std::max(0.0, lead_s) / context.sample_time_s)) + 1);
  }
  JointTrajectory history = CommandHistory(request.raw_trajectory, switch_start_index, reach, context.sample_time_s);
  std::optional<JointTrajectory> tail = FixedTail(composed, request.attach_index);
  std::optional<JointTrajectory> baseline;
  if (request.branch_settles_itself) {
    baseline = SettledBaseline(context, history, switch_start_index, reference, tail);
  }
  ExplicitModalSwitchRequest modal{reference.Copy(),
                                   std::move(history),
                                   std::move(tail),
                                   request.state_limits,
                                   std::move(modes),
                                   config.terminal_horizon_s,
                                   config.objective_weight,
                                   request.acceleration_weight,
                                   request.jerk_weight,
                                   request.tracking_weight,
                                   TerminalResidualBounds(config, modelled_axes),
                                   context.condense_post_switch_states,
                                   std::move(baseline)};
  const double frequency_hz = config.ResolveOptimizationFrequencyHz(context.sample_time_s);
  ResampledExplicitModalSwitchOptimizationResult result =
      SolveResampledExplicitModalSwitchTrajectory(modal, frequency_hz, workspace);
  CopyModalMeasures(result, diagnostics);
  if (const char* rejection = NativeCheckRejection(result)) diagnostics.smoothness_rejection_reason = rejection;
  return std::move(result.trajectory);
}

}  // namespace vantrel::control::shaper::detail
