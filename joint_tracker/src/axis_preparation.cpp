/*
 * Turns a controller model into what a window solve needs, in two stages. PrepareAxisDynamics
 * realises the transfer function, measures its impulse horizon, discretises it and derives the
 * axis's own apply count. PrepareAxisQp then takes an apply count from its caller and builds the
 * large matrices from those dynamics. RequireUsableHorizons runs only the first stage, so a model
 * can be refused before any of those matrices exist. No state is kept between calls.
 */
#include "axis_preparation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "vantrel/joint_tracker/detail/optimizer_options_check.h"
#include "vantrel/joint_tracker/detail/transfer_function.h"

namespace vantrel::joint_tracker::detail {

namespace {

// As a person writes a sample period ("0.004"), not std::to_string's "0.004000".
std::string FormatSeconds(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

}  // namespace

double CommandPerOutput(const std::vector<double>& numerator, const std::vector<double>& denominator) {
  if (numerator.empty() || denominator.empty()) {
    return 1.0;
  }
  // The last coefficients are the constant terms, so {2, 8} over {1, 4} gives K = 2 and a result
  // of 0.5. A zero constant term in the denominator yields an infinity or NaN, which the finite
  // test turns into 1.
  const double dc_gain = numerator.back() / denominator.back();
  return std::isfinite(dc_gain) && dc_gain != 0.0 ? 1.0 / dc_gain : 1.0;
}

std::vector<double> CommandTargets(const std::vector<double>& reference, double command_per_output) {
  std::vector<double> targets(reference);
  if (command_per_output != 1.0) {
    for (double& value : targets) value *= command_per_output;
  }
  return targets;
}

double CommandBound(const JointTrackerOptimizerOptions& options, double deviation_rad, double command_per_output) {
  // With a scale of 2, a deviation of 0.1 rad and 0.5 command per output, the bound is 0.1 rad. A
  // reference that never leaves its origin would give 0, so the floor keeps the range open.
  return std::max(options.input_bound_scale * deviation_rad * std::abs(command_per_output), 1e-4);
}

AxisDynamics PrepareAxisDynamics(const JointAxisRuntimeModel& model, const JointTrackerOptimizerOptions& options,
                                 double sample_time_s) {
  const StateSpaceModel continuous = RealizeTransferFunction(model.numerator, model.denominator);
  AxisDynamics dynamics;
  dynamics.impulse_horizon_samples =
      EstimateImpulseHorizon(continuous, sample_time_s, options.moving_avg_window_samples, options.zero_tol_ratio,
                             options.settle_consecutive_samples, options.max_impulse_samples);
  // Every matrix of the window programme grows with the horizon, squared or
  // cubed: a lightly damped model would ask for gigabytes and minutes.
  if (dynamics.impulse_horizon_samples > kMaxImpulseHorizonSamples) {
    throw std::runtime_error("Transfer function impulse horizon must not exceed " +
                             std::to_string(kMaxImpulseHorizonSamples) + " samples, got " +
                             std::to_string(dynamics.impulse_horizon_samples) + " at sample_time_s " +
                             FormatSeconds(sample_time_s) + "." + ModelLocation(model));
  }
  dynamics.discrete = DiscretizeZeroOrderHold(continuous, sample_time_s);
  dynamics.command_per_output = CommandPerOutput(model.numerator, model.denominator);
  const double scaled =
      static_cast<double>(dynamics.impulse_horizon_samples) * options.n_apply_horizon_scale * options.n_apply_scale;
  // Clamped before the conversion so that the horizon A + h stays an int: an
  // absurd scale then fails to allocate its matrices instead of overflowing.
  const double largest = static_cast<double>(std::numeric_limits<int>::max() - dynamics.impulse_horizon_samples);
  // The conversion truncates: with the default scales, h = 100 gives 75, while h = 1 gives 0.75,
  // hence 0, which is raised to 1.
  dynamics.apply_samples = scaled >= largest ? static_cast<int>(largest) : std::max(1, static_cast<int>(scaled));
  return dynamics;
}

void RequireUsableHorizons(const std::vector<JointAxisRuntimeModel>& models, const JointTrackerConfig& config) {
  if (!(config.sample_time_s > 0.0) || !std::isfinite(config.sample_time_s)) {
    return;
  }
  try {
    // Only this check sits inside the try: a refusal from PrepareAxisDynamics below must reach the
    // caller.
    ValidateOptimizerOptions(config.optimizer_options, config.sample_time_s);
  } catch (const std::invalid_argument&) {
    return;  // refused, by name, by every call that would use them
  }
  for (const JointAxisRuntimeModel& model : models) {
    PrepareAxisDynamics(model, config.optimizer_options, config.sample_time_s);
  }
}

AxisQp PrepareAxisQp(const AxisDynamics& dynamics, int apply_samples, const JointTrackerOptimizerOptions& options) {
  AxisQp qp;
  // A = 75 and h = 100 give 175 samples.
  qp.horizon_samples = std::max(2, apply_samples + dynamics.impulse_horizon_samples);
  auto [free_response, forced_response] = BuildPredictionMatrices(dynamics.discrete, qp.horizon_samples);
  qp.free_response = std::move(free_response);
  qp.forced_response = std::move(forced_response);
  // The order matters: the basis is derived from the forced response, and the factored matrix is
  // the basis's own Hessian.
  qp.basis = BuildReducedInputBasis(qp.forced_response, options);
  qp.hessian = FactorHessian(qp.basis.hessian);
  return qp;
}

}  // namespace vantrel::joint_tracker::detail
