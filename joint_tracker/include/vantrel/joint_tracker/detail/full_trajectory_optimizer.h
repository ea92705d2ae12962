#pragma once

#include <vector>

#include "vantrel/joint_tracker/detail/joint_controller_bundle.h"
#include "vantrel/joint_tracker/joint_trajectory.h"
#include "vantrel/joint_tracker/optimizer_options.h"

namespace vantrel::joint_tracker::detail {

/// How one joint was optimised; every field but `axis` is zero or false for
/// a joint without a model.
struct AxisOptimizationSummary {
  int axis = 0;
  bool modeled = false;
  /// The largest |relative command| reached the bound (within 1e-10).
  bool input_bound_reached = false;
  int impulse_horizon_samples = 0;  ///< h
  int apply_samples = 0;            ///< commands applied per window, common to all modelled joints
  int horizon_samples = 0;          ///< N = max(2, A + h)
  double input_bound = 0.0;         ///< symmetric bound on the relative commands, rad
  /// Largest |command| of the unconstrained window optima over all windows.
  double peak_unconstrained_command = 0.0;
};

/// Optimised commands and one summary per joint of the reference.
struct FullTrajectoryOptimizationResult {
  JointTrajectory trajectory;
  std::vector<AxisOptimizationSummary> axes;
};

/// The commands that make each modelled joint's controller track
/// `reference`, uniformly spaced by `sample_time_s` (the caller checks it).
///
/// Each modelled joint is handled relative to its first reference position:
/// its discrete controller model starts at rest there, the first command is
/// pinned there, and windows of N = max(2, A + h) samples are solved one after
/// another, A commands applied from each (A the smallest apply count of the
/// modelled joints), the command bound being input_bound_scale times the
/// joint's largest reference deviation over |K|, K the model's DC gain (1
/// where it is zero or not finite), at least 1e-4. Window solutions are
/// blended where they overlap when enabled, and command increments smoothed
/// by a Hann window when asked. Velocities and accelerations are finite
/// differences of the command positions, for every joint; joints without a
/// model pass their reference positions through. Without any modelled joint
/// the reference comes back unchanged. Models for joints beyond the
/// reference's joint count are ignored.
///
/// @throws the errors of ValidateOptimizerOptions, of the transfer-function
///   functions, of BuildReducedInputBasis and of the window QPs, unchanged;
///   nothing partial is returned.
FullTrajectoryOptimizationResult OptimizeFullTrajectory(const JointTrajectory& reference,
                                                        const std::vector<JointAxisRuntimeModel>& models,
                                                        const JointTrackerOptimizerOptions& options,
                                                        double sample_time_s);

}  // namespace vantrel::joint_tracker::detail
