#pragma once

// What both optimisers build once per modelled axis: the controller model and
// its impulse horizon, then, once the common apply count is known, the
// prediction matrices and the checked, factored QP cost matrix.

#include "vantrel/joint_tracker/detail/joint_controller_bundle.h"
#include "vantrel/joint_tracker/detail/matrix.h"
#include "vantrel/joint_tracker/detail/reduced_input_basis.h"
#include "vantrel/joint_tracker/detail/tracking_qp.h"
#include "vantrel/joint_tracker/joint_tracker_config.h"
#include "vantrel/joint_tracker/optimizer_options.h"

namespace vantrel::joint_tracker::detail {

struct AxisDynamics {
  StateSpaceModel discrete;  ///< zero-order hold of the realised transfer function
  int impulse_horizon_samples = 0;
  int apply_samples = 0;     ///< max(1, ⌊h · n_apply_horizon_scale · n_apply_scale⌋)
  /// 1/K for the model's DC gain K = b₀/a₀ (the constant coefficients), so
  /// that a reference row r times it is the command that holds the output on
  /// r; 1 where K is zero or not finite (a differentiator, an integrator).
  double command_per_output = 1.0;
};

/// 1/K for the DC gain K = numerator(s = 0) / denominator(s = 0) of a
/// transfer function whose coefficients come highest power first; 1 when K
/// is zero or not finite.
double CommandPerOutput(const std::vector<double>& numerator, const std::vector<double>& denominator);

/// `reference` scaled by `command_per_output`: what each command of a window
/// is drawn towards.
std::vector<double> CommandTargets(const std::vector<double>& reference, double command_per_output);

/// The command bound of an axis whose reference lies within `deviation_rad`
/// of its origin: input_bound_scale · deviation_rad · |command_per_output|,
/// at least 1e-4 rad. The commands that hold the output on the reference are
/// the reference over the DC gain: the bound leaves them the same room at any
/// gain.
double CommandBound(const JointTrackerOptimizerOptions& options, double deviation_rad, double command_per_output);

/// Realises, discretises and measures the model's transfer function.
/// @throws the errors of RealizeTransferFunction and EstimateImpulseHorizon;
///   std::runtime_error "Transfer function impulse horizon must not exceed
///   <kMaxImpulseHorizonSamples> samples, got <h> at sample_time_s <dt>."
///   followed by the model's ModelLocation, before any matrix of the window
///   programme is built.
AxisDynamics PrepareAxisDynamics(const JointAxisRuntimeModel& model, const JointTrackerOptimizerOptions& options,
                                 double sample_time_s);

/// Prepares every model as the optimisers will with the configuration's
/// sample period and options, for the refusals of PrepareAxisDynamics only;
/// nothing is kept. The horizon depends on both: a configuration that holds
/// a period and options that pass ValidateOptimizerOptions lets a load
/// refuse what every call with them would; without them nothing is checked
/// here, and each call checks its own.
void RequireUsableHorizons(const std::vector<JointAxisRuntimeModel>& models, const JointTrackerConfig& config);

struct AxisQp {
  int horizon_samples = 0;  ///< N = max(2, A + h)
  Matrix free_response;     ///< F, N×n
  Matrix forced_response;   ///< G, N×N
  ReducedInputBasis basis;
  FactoredHessian hessian;  ///< basis.hessian, checked and factored
};

/// The QP data of an axis for the common apply count A.
AxisQp PrepareAxisQp(const AxisDynamics& dynamics, int apply_samples, const JointTrackerOptimizerOptions& options);

}  // namespace vantrel::joint_tracker::detail
