/*
 * Replaces each modelled joint's reference column by commands computed window by window from its
 * model, and passes joints without a model through. A first loop over the joints prepares the
 * dynamics, because the modelled joints share one apply length that is known only once all of them
 * have been seen. A second loop solves one joint at a time relative to its first sample,
 * post-processes the commands as the options ask, and writes them into common rows. The output
 * trajectory is built from those rows at the end.
 */
#include "vantrel/joint_tracker/detail/full_trajectory_optimizer.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "axis_preparation.h"
#include "command_post_processing.h"
#include "vantrel/joint_tracker/detail/matrix_operations.h"
#include "vantrel/joint_tracker/detail/optimizer_options_check.h"
#include "vantrel/joint_tracker/detail/trajectory_columns.h"

namespace vantrel::joint_tracker::detail {

namespace {

// The receding-horizon loop of one joint: relative commands, one per sample,
// and every window's solution for the overlap blend.
std::vector<double> TrackAxis(const AxisDynamics& dynamics, const AxisQp& qp, const std::vector<double>& relative,
                              double bound, int apply_samples, double& peak, std::vector<WindowSolution>& windows) {
  const std::uint64_t count = relative.size();
  const auto horizon = static_cast<std::uint64_t>(qp.horizon_samples);
  std::vector<double> commands(count, 0.0);
  // The zero state fits `relative`, whose first value is 0 because the caller subtracts the
  // joint's first position.
  std::vector<double> state(dynamics.discrete.A.rows, 0.0);
  // Each round solves a whole horizon but applies only its first block, then starts the next
  // window from the state that block leads to. With 10 samples and a block of 4, windows start at
  // 0, 4 and 8, and the last one applies 2. The loop advances only if `apply_samples` is at least
  // 1.
  for (std::uint64_t start = 0; start < count;) {
    const std::vector<double> window = ExtractReferenceSegment(relative, start, horizon);
    // The residual is what the current state alone produces over the horizon, minus the reference.
    std::vector<double> residual = MultiplyMatrixVector(qp.free_response, state);
    for (std::uint64_t i = 0; i < horizon; ++i) {
      residual[i] -= window[i];
    }
    std::vector<double> solution =
        SolveWindowQp(qp.forced_response, qp.basis, qp.hessian, residual,
                      CommandTargets(window, dynamics.command_per_output), &peak, start == 0, -bound, bound);
    const std::uint64_t applied = std::min<std::uint64_t>(static_cast<std::uint64_t>(apply_samples), count - start);
    for (std::uint64_t i = 0; i < applied; ++i) {
      commands[start + i] = solution[i];
      state = StepStateSpaceModel(dynamics.discrete, state, solution[i]);
    }
    // The whole solution is kept, since the blend also uses samples beyond the applied block. The
    // move must follow the loop above, which still reads it.
    windows.push_back({start, std::move(solution)});
    start += applied;
  }
  return commands;
}

}  // namespace

FullTrajectoryOptimizationResult OptimizeFullTrajectory(const JointTrajectory& reference,
                                                        const std::vector<JointAxisRuntimeModel>& models,
                                                        const JointTrackerOptimizerOptions& options,
                                                        double sample_time_s) {
  // This runs before the shortcut for an empty reference, so the options are checked in that case
  // too.
  ValidateOptimizerOptions(options, sample_time_s);
  FullTrajectoryOptimizationResult result;
  if (reference.sample_count() == 0) {
    result.trajectory = reference;
    return result;
  }
  const std::uint64_t joints = reference.joint_count();
  const std::uint64_t count = reference.sample_count();
  const auto index = IndexModelsByAxis(models);

  std::vector<std::optional<AxisDynamics>> dynamics(joints);
  std::optional<int> apply_samples;
  for (std::uint64_t j = 0; j < joints; ++j) {
    AxisOptimizationSummary summary;
    summary.axis = static_cast<int>(j);
    result.axes.push_back(summary);
    const auto model = index.find(static_cast<std::int32_t>(j));
    if (model == index.end()) {
      continue;
    }
    dynamics[j] = PrepareAxisDynamics(model->second, options, sample_time_s);
    // Keeps the smallest apply length: joints that allow 8 and 5 samples both use 5.
    apply_samples = std::min(apply_samples.value_or(dynamics[j]->apply_samples), dynamics[j]->apply_samples);
  }
  // No joint has a model, so the reference is returned along with one default summary per joint.
  if (!apply_samples) {
    result.trajectory = reference;
    return result;
  }

  Rows command_rows(count, std::vector<double>(joints, 0.0));
  for (std::uint64_t j = 0; j < joints; ++j) {
    const std::vector<double> positions = ExtractAxisColumn(reference, j);
    if (!dynamics[j]) {
      for (std::uint64_t k = 0; k < count; ++k) command_rows[k][j] = positions[k];
      continue;
    }
    const AxisQp qp = PrepareAxisQp(*dynamics[j], *apply_samples, options);
    const double origin = positions.front();
    std::vector<double> relative(count);
    double deviation = 0.0;
    for (std::uint64_t k = 0; k < count; ++k) {
      relative[k] = positions[k] - origin;
      deviation = std::max(deviation, std::abs(relative[k]));
    }
    const double bound = CommandBound(options, deviation, dynamics[j]->command_per_output);
    double peak = 0.0;
    std::vector<WindowSolution> windows;
    std::vector<double> commands = TrackAxis(*dynamics[j], qp, relative, bound, *apply_samples, peak, windows);
    // Blending and smoothing do not feed back into the window loop, whose state was advanced with
    // the unblended solutions.
    if (options.is_command_window_overlap_enabled && options.window_overlap_scale > 0.0) {
      BlendOverlappingWindows(windows, *apply_samples, qp.horizon_samples, options.window_overlap_scale, commands);
    }
    if (options.output_du_smoothing_window_samples > 1) {
      SmoothCommandIncrements(options.output_du_smoothing_window_samples, commands);
    }

    AxisOptimizationSummary& summary = result.axes[j];
    summary.modeled = true;
    summary.impulse_horizon_samples = dynamics[j]->impulse_horizon_samples;
    summary.apply_samples = *apply_samples;
    summary.horizon_samples = qp.horizon_samples;
    summary.input_bound = bound;
    summary.peak_unconstrained_command = peak;
    // This is measured on the final commands, whereas `peak` comes from the window solves. The
    // 1e-10 margin also counts a command that rounding left just below the bound.
    double largest = 0.0;
    for (double command : commands) largest = std::max(largest, std::abs(command));
    summary.input_bound_reached = largest >= bound - 1e-10;
    for (std::uint64_t k = 0; k < count; ++k) command_rows[k][j] = commands[k] + origin;
  }
  result.trajectory = BuildCommandTrajectory(reference, command_rows, sample_time_s);
  return result;
}

}  // namespace vantrel::joint_tracker::detail
