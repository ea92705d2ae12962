#pragma once

#include <cstdint>
#include <vector>

#include "vantrel/joint_tracker/detail/full_trajectory_optimizer.h"
#include "vantrel/joint_tracker/detail/joint_controller_bundle.h"
#include "vantrel/joint_tracker/detail/matrix.h"
#include "vantrel/joint_tracker/detail/reduced_input_basis.h"
#include "vantrel/joint_tracker/detail/tracking_qp.h"
#include "vantrel/joint_tracker/joint_trajectory.h"
#include "vantrel/joint_tracker/optimizer_options.h"

namespace vantrel::joint_tracker::detail {

/// One joint's part of a stream's optimiser state. Everything is relative to
/// the joint's origin (the stream's initial position).
struct StreamingAxisOptimizerState {
  int axis = 0;
  /// A model exists for the joint; the model, matrices, state and solution
  /// stay empty when false.
  bool modeled = false;
  StateSpaceModel model;       ///< discrete (zero-order-hold) controller model
  Matrix free_response;        ///< F, N×n
  Matrix forced_response;      ///< G, N×N
  ReducedInputBasis basis;     ///< decision basis and cost matrix
  FactoredHessian hessian;     ///< basis.hessian, checked and factored once
  std::vector<double> state;   ///< model state x, length n; zeros at creation
  /// The previous window's N relative commands after its cross-fade; empty at
  /// creation.
  std::vector<double> previous_solution;
  /// Commands the previous window emitted from `previous_solution`.
  std::uint64_t previous_emitted_samples = 0;
  double input_bound = 1e-4;   ///< rad; never decreases
  /// 1/K for the model's DC gain K (1 where K is zero or not finite): the
  /// commands are drawn towards the reference times this.
  double command_per_output = 1.0;
  int impulse_horizon_samples = 0;  ///< h
  int apply_samples = 0;            ///< A, the state's common apply count
  int horizon_samples = 0;          ///< N = max(2, A + h)
  /// The last command emitted for this joint (any joint, modelled or not),
  /// so that velocities and accelerations continue across windows.
  bool has_emitted = false;
  double last_emitted_position_rad = 0.0;
  double last_emitted_velocity_rad_s = 0.0;
};

/// The optimiser state of one stream; owned by it, mutated only by
/// OptimizeStreamingWindow.
struct StreamingOptimizerState {
  std::vector<StreamingAxisOptimizerState> axes;  ///< one per joint, in joint order
  /// A: commands applied per window, the smallest apply count of the modelled
  /// joints; 1 when none is modelled.
  int apply_samples = 1;
  std::uint64_t solve_count = 0;  ///< windows optimised so far
  /// The KKT factorisation of the window QPs; streams keep the default.
  TrackingKktSolver kkt_solver = TrackingKktSolver::kFaer;
};

/// Prepares, once per stream, everything that does not depend on the
/// reference: each modelled joint's discrete model, prediction matrices,
/// basis and factored cost matrix, and the apply count.
/// @throws the errors of ValidateOptimizerOptions, of the transfer-function
///   functions and of the basis and cost-matrix checks.
StreamingOptimizerState CreateStreamingOptimizerState(std::uint64_t num_joints,
                                                      const std::vector<JointAxisRuntimeModel>& models,
                                                      const JointTrackerOptimizerOptions& options,
                                                      double sample_time_s);

/// Solves one window QP per modelled joint from its carried state over
/// `reference_window` (at least the longest horizon, relative to `origins`),
/// cross-fades the head of each solution into the previous window's
/// prediction for the same samples when overlap is enabled, emits the first
/// `apply_samples` commands E and advances each joint's state by them. Joints
/// without a model emit their reference.
///
/// The result holds E command samples with the times of the window's first E
/// samples; velocities and accelerations are finite differences that continue
/// across windows: central where both neighbours are known, backward at the
/// window's last sample (the next command is not known yet), forward only at
/// the stream's very first sample.
///
/// All-or-nothing: every joint is computed before any state changes, so a
/// failed window leaves `state` as it was and can be asked for again.
/// @throws std::invalid_argument the errors of ValidateOptimizerOptions;
///   "Streaming optimizer state must not be null.", "Streaming reference
///   window must not be empty.", "Streaming apply_samples must be positive.",
///   "Streaming apply_samples cannot exceed the reference window.",
///   "Streaming optimizer axis count does not match the reference."; the
///   errors of the window QPs; std::out_of_range when E exceeds a joint's
///   horizon.
FullTrajectoryOptimizationResult OptimizeStreamingWindow(const JointTrajectory& reference_window,
                                                         const std::vector<double>& origins,
                                                         std::uint64_t apply_samples, StreamingOptimizerState* state,
                                                         const JointTrackerOptimizerOptions& options,
                                                         double sample_time_s);

}  // namespace vantrel::joint_tracker::detail
