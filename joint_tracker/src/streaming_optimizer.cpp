/*
 * Solves a joint trajectory window by window, carrying each modelled axis from one window to the
 * next. CreateStreamingOptimizerState prepares the dynamics and the matrices that stay fixed;
 * OptimizeStreamingWindow then solves each modelled axis for its horizon, blends the start with
 * the previous window's prediction and emits only the first commands. Positions are handled as
 * deviations from the origins, which must therefore stay the same between calls. Results gather in
 * local values and are committed to the axes at the end, so the next call continues from the
 * commands that were emitted.
 */
#include "vantrel/joint_tracker/detail/streaming_optimizer.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "axis_preparation.h"
#include "command_post_processing.h"
#include "vantrel/joint_tracker/detail/matrix_operations.h"
#include "vantrel/joint_tracker/detail/optimizer_options_check.h"
#include "vantrel/joint_tracker/detail/trajectory_columns.h"

namespace vantrel::joint_tracker::detail {

namespace {

// Smoothstep ramp from 0 to 1 over O samples; a single 0 for O ≤ 1 (the
// first emitted command then follows the previous window's prediction).
std::vector<double> CrossFadeWeights(int apply_samples, const JointTrackerOptimizerOptions& options) {
  // No weights means no blending at all, unlike the single 0 below, which replaces the first
  // command by the earlier prediction.
  if (!options.is_command_window_overlap_enabled || !(options.window_overlap_scale > 0.0)) {
    return {};
  }
  const int overlap = OverlapSamples(apply_samples, options.window_overlap_scale);
  // Also keeps the division by overlap − 1 away from zero.
  if (overlap <= 1) {
    return {0.0};
  }
  std::vector<double> weights(static_cast<std::size_t>(overlap));
  for (int i = 0; i < overlap; ++i) {
    const double f = static_cast<double>(i) / static_cast<double>(overlap - 1);
    // Five samples give 0, 0.15625, 0.5, 0.84375 and 1; the slope is zero at both ends, so the
    // blend starts and stops smoothly.
    weights[static_cast<std::size_t>(i)] = (3.0 - 2.0 * f) * f * f;
  }
  return weights;
}

// Finite differences of one joint's emitted values that continue from the
// value emitted before them: central inside, backward at the end, forward only
// where nothing came before.
std::vector<double> ContinuedDifferences(const std::vector<double>& values, std::optional<double> before,
                                         double sample_time_s) {
  const std::size_t count = values.size();
  std::vector<double> differences(count, 0.0);
  // Example: values 1, 2, 4 after an emitted 0 at 0.5 s give (2 − 0)/1 = 2, (4 − 1)/1 = 3 and (4 −
  // 2)/0.5 = 4. A single value with nothing before it has no neighbour and keeps 0.
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<double> left = i > 0 ? std::optional<double>(values[i - 1]) : before;
    const bool has_right = i + 1 < count;
    if (left && has_right) {
      differences[i] = (values[i + 1] - *left) / (2.0 * sample_time_s);
    } else if (left) {
      differences[i] = (values[i] - *left) / sample_time_s;
    } else if (has_right) {
      differences[i] = (values[i + 1] - values[i]) / sample_time_s;
    }
  }
  return differences;
}

// What a window computes for a modelled joint before anything is committed.
struct PendingAxis {
  // Model state after the emitted commands, not after the whole horizon.
  std::vector<double> state;
  // Commands for the whole horizon, relative to the origin; the next window blends with the part
  // that was not emitted.
  std::vector<double> solution;
  double input_bound = 0.0;
};

}  // namespace

// Works in two passes, because the joints must share one apply step and a later joint can still
// lower it. The first pass prepares the dynamics and finds the smallest step, the second builds
// the matrices with it. Example: steps of 12 and 8 make both joints use 8.
StreamingOptimizerState CreateStreamingOptimizerState(std::uint64_t num_joints,
                                                      const std::vector<JointAxisRuntimeModel>& models,
                                                      const JointTrackerOptimizerOptions& options,
                                                      double sample_time_s) {
  ValidateOptimizerOptions(options, sample_time_s);
  const auto index = IndexModelsByAxis(models);
  StreamingOptimizerState state;
  state.axes.resize(num_joints);
  std::vector<std::optional<AxisDynamics>> dynamics(num_joints);
  std::optional<int> apply_samples;
  for (std::uint64_t j = 0; j < num_joints; ++j) {
    StreamingAxisOptimizerState& axis = state.axes[j];
    axis.axis = static_cast<int>(j);
    const auto model = index.find(static_cast<std::int32_t>(j));
    // A joint without a model keeps modeled unset, and its reference is later passed through
    // unchanged.
    if (model == index.end()) {
      continue;
    }
    dynamics[j] = PrepareAxisDynamics(model->second, options, sample_time_s);
    axis.modeled = true;
    // Copied rather than moved, since the second pass still reads these dynamics.
    axis.model = dynamics[j]->discrete;
    // A zero state means resting at the origin, as the model works on deviations.
    axis.state.assign(axis.model.A.rows, 0.0);
    axis.impulse_horizon_samples = dynamics[j]->impulse_horizon_samples;
    axis.command_per_output = dynamics[j]->command_per_output;
    apply_samples = std::min(apply_samples.value_or(dynamics[j]->apply_samples), dynamics[j]->apply_samples);
  }
  // With no modelled joint there is no step to take the minimum of, so windows advance by 1.
  state.apply_samples = apply_samples.value_or(1);
  for (std::uint64_t j = 0; j < num_joints; ++j) {
    if (!dynamics[j]) {
      continue;
    }
    AxisQp qp = PrepareAxisQp(*dynamics[j], state.apply_samples, options);
    StreamingAxisOptimizerState& axis = state.axes[j];
    axis.apply_samples = state.apply_samples;
    axis.horizon_samples = qp.horizon_samples;
    axis.free_response = std::move(qp.free_response);
    axis.forced_response = std::move(qp.forced_response);
    axis.basis = std::move(qp.basis);
    axis.hessian = std::move(qp.hessian);
  }
  return state;
}

// Emits apply_samples commands per joint, which may be fewer than state->apply_samples, for
// example when samples are popped singly. The state must come from CreateStreamingOptimizerState
// for the same number of joints, and windows must be passed in stream order.
FullTrajectoryOptimizationResult OptimizeStreamingWindow(const JointTrajectory& reference_window,
                                                         const std::vector<double>& origins,
                                                         std::uint64_t apply_samples, StreamingOptimizerState* state,
                                                         const JointTrackerOptimizerOptions& options,
                                                         double sample_time_s) {
  ValidateOptimizerOptions(options, sample_time_s);
  if (state == nullptr) {
    throw std::invalid_argument("Streaming optimizer state must not be null.");
  }
  if (reference_window.sample_count() == 0) {
    throw std::invalid_argument("Streaming reference window must not be empty.");
  }
  if (apply_samples == 0) {
    throw std::invalid_argument("Streaming apply_samples must be positive.");
  }
  if (apply_samples > reference_window.sample_count()) {
    throw std::invalid_argument("Streaming apply_samples cannot exceed the reference window.");
  }
  const std::uint64_t joints = reference_window.joint_count();
  if (joints != state->axes.size() || joints != origins.size()) {
    throw std::invalid_argument("Streaming optimizer axis count does not match the reference.");
  }

  const std::uint64_t emitted = apply_samples;
  // Sized by the nominal step, so a shorter emission uses only the front of the ramp.
  const std::vector<double> weights = CrossFadeWeights(state->apply_samples, options);
  Rows commands(emitted, std::vector<double>(joints, 0.0));
  std::vector<std::optional<PendingAxis>> pending(joints);
  FullTrajectoryOptimizationResult result;
  for (std::uint64_t j = 0; j < joints; ++j) {
    const StreamingAxisOptimizerState& axis = state->axes[j];
    const std::vector<double> column = ExtractAxisColumn(reference_window, j);
    AxisOptimizationSummary summary;
    summary.axis = static_cast<int>(j);
    if (!axis.modeled) {
      for (std::uint64_t i = 0; i < emitted; ++i) commands[i][j] = column[i];
      result.axes.push_back(summary);
      continue;
    }
    const auto horizon = static_cast<std::uint64_t>(axis.horizon_samples);
    std::vector<double> window = ExtractReferenceSegment(column, 0, horizon);
    double deviation = 0.0;
    // The largest distance from the origin within the horizon feeds the command bound, so the
    // bound fits the motion asked for.
    for (double& value : window) {
      value -= origins[j];
      deviation = std::max(deviation, std::abs(value));
    }
    PendingAxis next;
    // The bound never shrinks between windows, so a quiet stretch after a large motion does not
    // tighten it.
    next.input_bound = std::max(axis.input_bound, CommandBound(options, deviation, axis.command_per_output));
    // The residual is the output that the current state would produce with zero input, minus the
    // wanted output; the solve has to make up for it.
    std::vector<double> residual = MultiplyMatrixVector(axis.free_response, axis.state);
    for (std::uint64_t i = 0; i < horizon; ++i) residual[i] -= window[i];
    double peak = 0.0;
    std::vector<double> solution =
        SolveWindowQp(axis.forced_response, axis.basis, axis.hessian, residual,
                      CommandTargets(window, axis.command_per_output), &peak,
                      state->solve_count == 0, -next.input_bound, next.input_bound, state->kkt_solver);
    // The previous window emitted E_prev of its commands: its prediction for
    // this window's sample i is its entry E_prev + i.
    const std::uint64_t previous_length = axis.previous_solution.size();
    const std::uint64_t offset = axis.previous_emitted_samples;
    if (!weights.empty() && previous_length > offset) {
      // Limited by the ramp, the emission and what is left of the old prediction. Example: an old
      // solution of 64 with 8 emitted leaves 56; with 5 weights and 1 emitted command, only one
      // entry is blended. As blending stops within the emitted part, the entries that the next
      // window reads are unblended.
      const std::uint64_t blended = std::min<std::uint64_t>({weights.size(), emitted, previous_length - offset});
      for (std::uint64_t i = 0; i < blended; ++i) {
        // A weight of 0 takes the old prediction whole, which avoids a jump at the seam. As the
        // bound does not shrink, a mix of two solutions that keep their bounds also keeps the new
        // one.
        solution[i] = weights[i] * solution[i] + (1.0 - weights[i]) * axis.previous_solution[offset + i];
      }
    }
    next.state = axis.state;
    double largest = 0.0;
    for (std::uint64_t i = 0; i < emitted; ++i) {
      const double command = solution.at(i);
      commands[i][j] = origins[j] + command;
      // The model is stepped with the blended command, so its state matches what was sent rather
      // than what the solver returned.
      next.state = StepStateSpaceModel(axis.model, next.state, command);
      largest = std::max(largest, std::abs(command));
    }
    summary.modeled = true;
    summary.impulse_horizon_samples = axis.impulse_horizon_samples;
    summary.apply_samples = state->apply_samples;
    summary.horizon_samples = axis.horizon_samples;
    summary.input_bound = next.input_bound;
    summary.peak_unconstrained_command = peak;
    // The small tolerance counts commands that stop just short of the bound. Only emitted commands
    // are considered, not the rest of the horizon.
    summary.input_bound_reached = largest >= next.input_bound - 1e-10;
    result.axes.push_back(summary);
    next.solution = std::move(solution);
    pending[j] = std::move(next);
  }

  std::vector<JointSample> samples(emitted);
  for (std::uint64_t i = 0; i < emitted; ++i) {
    samples[i].positions_rad = commands[i];
    samples[i].velocities_rad_s.assign(joints, 0.0);
    samples[i].accelerations_rad_s2.assign(joints, 0.0);
    samples[i].time_s = reference_window.samples()[i].time_s;
  }
  std::vector<double> last_velocities(joints);
  for (std::uint64_t j = 0; j < joints; ++j) {
    const StreamingAxisOptimizerState& axis = state->axes[j];
    std::vector<double> positions(emitted);
    for (std::uint64_t i = 0; i < emitted; ++i) positions[i] = commands[i][j];
    // The last emitted position makes the first velocity span the seam between windows. With one
    // command per window, this is the step since the previous command divided by the sample time.
    const std::vector<double> velocities = ContinuedDifferences(
        positions, axis.has_emitted ? std::optional<double>(axis.last_emitted_position_rad) : std::nullopt,
        sample_time_s);
    // Differentiates the velocities just computed, continuing from the last emitted velocity in
    // the same way.
    const std::vector<double> accelerations = ContinuedDifferences(
        velocities, axis.has_emitted ? std::optional<double>(axis.last_emitted_velocity_rad_s) : std::nullopt,
        sample_time_s);
    for (std::uint64_t i = 0; i < emitted; ++i) {
      samples[i].velocities_rad_s[j] = velocities[i];
      samples[i].accelerations_rad_s2[j] = accelerations[i];
    }
    last_velocities[j] = velocities.back();
  }
  // The constructor checks the samples and can throw, so it has to run before the commit.
  result.trajectory = JointTrajectory(std::move(samples));

  // Nothing above touched the state: commit every joint together.
  for (std::uint64_t j = 0; j < joints; ++j) {
    StreamingAxisOptimizerState& axis = state->axes[j];
    // Unmodelled joints have nothing pending, but still record their last position and velocity
    // for the next differences.
    if (pending[j]) {
      axis.state = std::move(pending[j]->state);
      axis.previous_solution = std::move(pending[j]->solution);
      // Tells the next window where its first sample lies in this solution.
      axis.previous_emitted_samples = emitted;
      axis.input_bound = pending[j]->input_bound;
    }
    axis.has_emitted = true;
    axis.last_emitted_position_rad = commands.back()[j];
    axis.last_emitted_velocity_rad_s = last_velocities[j];
  }
  ++state->solve_count;
  return result;
}

}  // namespace vantrel::joint_tracker::detail
