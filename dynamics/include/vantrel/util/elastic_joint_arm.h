#pragma once

#include <Eigen/Core>
#include <optional>

#include "vantrel/util/dynamics.h"

namespace vantrel::util {

/// The spring and the damper that every joint has between its motor and its
/// link, one entry per public joint.
///
/// Each spring transmits K (δ + c δ³) over its stretch δ = q_cmd − q: the
/// linear spring K δ without `hardening_rad2`, and with it one that stiffens
/// as it is loaded, as a strain-wave gear does (its tangent stiffness
/// K (1 + 3 c δ²) grows with the square of the stretch).
struct ElasticJoints {
  /// K, N·m/rad (N/m for a prismatic joint); finite and > 0.
  Eigen::VectorXd stiffness_nm_rad;
  /// D, N·m·s/rad (N·s/m for a prismatic joint); finite and ≥ 0.
  Eigen::VectorXd damping_nms_rad;
  /// c, 1/rad² (1/m² for a prismatic joint); finite and ≥ 0. None (the
  /// default): every spring is linear, computed exactly as without the
  /// field; zeros give the same springs up to rounding.
  std::optional<Eigen::VectorXd> hardening_rad2 = std::nullopt;
};

/// An accelerometer fixed to the link the last joint moves, read at its own
/// period.
struct AccelerometerMount {
  /// Period of its readings, s; finite and > 0.
  double sample_time_s = 0.001;
  /// Where it sits, m: from the TCP frame's origin, along the TCP frame's
  /// axes. Off the last joint's axis, a turn of that joint shows.
  Eigen::Vector3d offset_m = Eigen::Vector3d::Zero();
};

/// What one simulated run gives. The command-rate signals hold one row per
/// command sample, at the sample's instant.
struct ElasticArmRun {
  /// Link-side joint angles q, [samples, joints], rad (m for a prismatic joint).
  RowMajorMatrixXd link_angles_rad;
  /// Their rates q̇, [samples, joints], rad/s.
  RowMajorMatrixXd link_velocities_rad_s;
  /// What each joint's spring and damper transmit, K (δ + c δ³) +
  /// D (q̇_cmd − q̇) with δ = q_cmd − q (c = 0 without hardening),
  /// [samples, joints], N·m. q̇_cmd is the slope of the command from that
  /// sample to the next, 0 at the last sample.
  RowMajorMatrixXd joint_torques_nm;
  /// World position of the TCP frame's origin, [samples, 3], m.
  RowMajorMatrixXd tool_positions_m;
  /// Accelerometer readings, [readings, 3], m/s²: the specific force (the
  /// acceleration of the mounting point less gravity) along the TCP frame's
  /// axes, as a real accelerometer reads it: at rest it reads +9.81 m/s²
  /// against gravity. Reading k is taken at k times the accelerometer's
  /// period, for every such instant up to the last command sample. Empty
  /// without an accelerometer.
  RowMajorMatrixXd accelerometer_m_s2;
};

/// The linearised link-side dynamics of an `ElasticJointArm` about one static
/// equilibrium (see `ElasticJointArm::LinearisedMassAndStiffness`).
struct ElasticArmLinearisation {
  /// The link angles at rest, rad.
  Eigen::VectorXd equilibrium_rad;
  /// M(q) there, n × n.
  RowMajorMatrixXd mass;
  /// K (1 + 3 c δ²) + ∂g/∂q there, symmetric, n × n.
  RowMajorMatrixXd stiffness;
};

/// A robot arm whose every joint is elastic: a motor that follows the
/// command exactly, a spring and a damper, then the rigid links of a URDF.
///
/// The link side obeys M(q) q̈ + C(q, q̇) q̇ + g(q) = K (δ + c δ³) +
/// D (q̇_cmd − q̇) with δ = q_cmd − q, K, c and D diagonal (c = 0 unless the
/// joints harden, see `ElasticJoints`), the rigid-body terms those of
/// pinocchio's articulated-body algorithm over the `Dynamics` model (its TCP
/// payload included) under gravity of 9.81 m/s² along −z of the world. It
/// is the device calibration measures, in simulation: it knows nothing of
/// shaper bundles or their modes.
///
/// `Simulate` holds the command linearly between its samples, starts the
/// links at rest in static equilibrium under the first command sample, and
/// integrates with the classical fourth-order Runge–Kutta method at a fixed
/// step of `sample_time_s / steps_per_sample`. `SimulateTangent`
/// (elastic_arm_tangent.h) gives the same run with its derivatives.
///
/// Immutable after construction: any number of threads may simulate at once,
/// each with its own `DynamicsWorkspace` of the model.
class ElasticJointArm {
 public:
  /// @throws native::InvalidArgumentError (field "stiffness_nm_rad",
  ///         "damping_nms_rad" or "hardening_rad2") for a vector whose
  ///         length is not the joint count ("<field> must have shape (<n>,);
  ///         got (<m>,)"), a stiffness that is not finite and > 0, or a
  ///         damping or hardening that is not finite and ≥ 0.
  ElasticJointArm(Dynamics dynamics, ElasticJoints joints);

  const Dynamics& dynamics() const { return dynamics_; }
  const ElasticJoints& joints() const { return joints_; }

  /// The link angles at which the springs hold the links still against
  /// gravity under the motor angles `command_rad`: K (δ + c δ³) = g(q) with
  /// δ = q_cmd − q, solved by Newton's method from q = q_cmd.
  ///
  /// @throws the joint-vector errors of `Dynamics` (field "command_rad").
  /// @throws native::Error code NotConverged (field "stiffness_nm_rad")
  ///         when no equilibrium is found: springs too soft to carry the
  ///         arm.
  Eigen::VectorXd StaticEquilibrium(const Eigen::VectorXd& command_rad, DynamicsWorkspace& ws) const;

  /// `StaticEquilibrium` with Newton's method started from the link angles
  /// `start_rad` instead of the command: from a nearby pose's equilibrium
  /// it needs fewer steps, and it ends at the same equilibrium to rounding.
  ///
  /// @throws as `StaticEquilibrium`, and the joint-vector errors of
  ///         `Dynamics` for `start_rad` (field "start_rad").
  Eigen::VectorXd StaticEquilibriumFrom(const Eigen::VectorXd& command_rad, const Eigen::VectorXd& start_rad,
                                        DynamicsWorkspace& ws) const;

  /// The linearised link-side dynamics about the static equilibrium under
  /// `command_rad`: the mass matrix M(q) and the stiffness
  /// K (1 + 3 c δ²) + ∂g/∂q there (the springs' tangent stiffness at their
  /// stretch δ, K alone without hardening, and the change of gravity's
  /// pull), both n × n. Their generalised eigenproblem, with the damping D,
  /// gives the arm's modes at that pose.
  ///
  /// @throws as `StaticEquilibrium`.
  std::pair<RowMajorMatrixXd, RowMajorMatrixXd> LinearisedMassAndStiffness(const Eigen::VectorXd& command_rad,
                                                                         DynamicsWorkspace& ws) const;

  /// `LinearisedMassAndStiffness` with the equilibrium searched from
  /// `start_rad` (see `StaticEquilibriumFrom`), and the equilibrium itself.
  ///
  /// @throws as `StaticEquilibriumFrom`.
  ElasticArmLinearisation LinearisedFrom(const Eigen::VectorXd& command_rad, const Eigen::VectorXd& start_rad,
                                         DynamicsWorkspace& ws) const;

  /// Plays `command_rad` ([samples, joints] motor angles, at least one row,
  /// sampled every `sample_time_s`) on the arm.
  ///
  /// @throws native::InvalidArgumentError for a command of the wrong shape
  ///         ("command_rad must have shape (N, <n>); got (<r>, <c>)", N ≥ 1)
  ///         or with a value that is not finite (field "command_rad"), a
  ///         `sample_time_s` that is not finite and > 0, a
  ///         `steps_per_sample` outside 1 … 1000, and an accelerometer whose
  ///         period is not finite and > 0 (field "accelerometer.sample_time_s")
  ///         or whose offset is not finite (field "accelerometer.offset_m");
  ///         all before anything is integrated.
  /// @throws native::InvalidArgumentError "DynamicsWorkspace belongs to a
  ///         different DynamicsModel" (field "workspace").
  /// @throws native::Error code NotConverged: no static equilibrium at the
  ///         first sample (field "stiffness_nm_rad"), or a state that is no
  ///         longer finite (field "steps_per_sample": the step is too long
  ///         for the stiffest joint).
  ElasticArmRun Simulate(const RowMajorMatrixXd& command_rad, double sample_time_s, int steps_per_sample,
                         const std::optional<AccelerometerMount>& accelerometer, DynamicsWorkspace& ws) const;

 private:
  Dynamics dynamics_;
  ElasticJoints joints_;
};

}  // namespace vantrel::util
