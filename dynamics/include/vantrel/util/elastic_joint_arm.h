#pragma once

#include <Eigen/Core>
#include <optional>

#include "vantrel/util/dynamics.h"

namespace vantrel::util {

/// A position loop that drives each joint's motor, one entry per public
/// joint: the motor no longer equals the command, it follows it.
///
/// The motor is a rotor of reflected inertia J_m, its angle θ, driven by a
/// PD loop (PID with an integral) on the error e = q_cmd − θ with
/// feedforward of the command's rate, and loaded by what its joint's
/// spring and damper transmit, τ_j:
///
///     J_m θ̈ = K_p e + K_d (q̇_cmd − θ̇) + u − τ_j,   u̇ = K_i e.
///
/// The gains place the poles of the loop alone (τ_j removed),
/// J_m s³ + K_d s² + K_p s + K_i, at the promised pair
/// −ζω ± iω√(1 − ζ²), ω = 2π · bandwidth, and at the integral's real pole
/// −ρω: K_d = J_m (2ζω + ρω), K_p = J_m (ω² + 2ζρω²), K_i = J_m ρω³
/// (ρ = 0: the PD loop, K_i = 0). The joint's spring then stretches over
/// δ = θ − q. At rest a PD loop holds its load τ by its error, the motor
/// standing τ / K_p off the command; an integral brings it onto the command
/// (u carrying τ). A run starts at that rest. A PD loop on a rotor is
/// passive and keeps every joint stable; an integral takes phase from it,
/// and on a joint whose elastic mode is barely damped, or whose link
/// outweighs the rotor (ρ ≳ 2ζ J_m / (J_m + M_jj)), it makes that mode
/// grow: a tuning a real drive would not run.
struct MotorServos {
  /// Closed-loop bandwidth ω / 2π, Hz; finite and > 0 (drives: 25–40 Hz).
  Eigen::VectorXd bandwidth_hz;
  /// ζ of the loop's pair of poles; finite and > 0 (drives: about 0.7).
  Eigen::VectorXd damping_ratio;
  /// J_m, the rotor's inertia seen through the gear, kg·m² (kg for a
  /// prismatic joint); finite and > 0.
  Eigen::VectorXd rotor_inertia_kgm2;
  /// ρ, the integral's pole as a fraction of ω; finite and in [0, 1], 0
  /// for the PD loop.
  Eigen::VectorXd integral_ratio;
};

/// The rotor inertia that makes a servo of `bandwidth_hz` as stiff as ten
/// of its joint's spring, K_p ≈ 10 K (J_m = 10 K / ω²): a position loop
/// far stiffer than the gear it drives, as in a real joint, whose motor's
/// own mode stays near the loop's bandwidth.
double DefaultRotorInertia(double stiffness_nm_rad, double bandwidth_hz);

/// Friction on each joint's link side, one entry per public joint: the
/// torque b q̇ + F_c tanh(q̇ / v_s) opposes the link's rate q̇. The smooth
/// sign keeps the fixed-step integration stable: below v_s the Coulomb part
/// acts as a viscous F_c / v_s, which a step h resolves while
/// h F_c / (v_s M_jj) stays well below one (the run diverges, and says so,
/// when it does not: take more steps or a larger v_s). A link that reverses
/// crosses the turn of the sign within a fraction of a millisecond: on the
/// UR5 at v_s = 1 mrad/s, steps of 0.125 ms (what the Python `ElasticArm`
/// takes with friction) change by under 1e-6 rad when halved, steps of
/// 0.5 ms by a few 1e-6 rad. Links so come to rest off their static
/// equilibrium, creeping on towards it at speeds below v_s (with a time
/// constant of about F_c / (v_s K)).
struct LinkFriction {
  /// F_c, N·m (N for a prismatic joint); finite and ≥ 0.
  Eigen::VectorXd coulomb_nm;
  /// b, N·m·s/rad (N·s/m for a prismatic joint); finite and ≥ 0.
  Eigen::VectorXd viscous_nms_rad;
  /// v_s, rad/s (m/s); finite and > 0.
  double sign_velocity_rad_s = 1e-3;
};

/// A spring soft about zero stretch and stiffer beyond, one entry per
/// public joint, as a gear's backlash zone shows under load: the spring
/// transmits K [δ − (1 − r) w (√π / 2) erf(δ / w)], its tangent stiffness
/// K [1 − (1 − r) exp(−(δ / w)²)]: r K at zero, K far from it, monotone.
/// Hardening adds its K c δ³.
struct SoftZone {
  /// r, the tangent stiffness at zero stretch over K; finite, in (0, 1].
  Eigen::VectorXd ratio;
  /// w, the soft zone's half-width, rad (m); finite and > 0 (1–3 mrad).
  Eigen::VectorXd width_rad;
};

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
  /// A position servo that drives each motor, or None (the default): every
  /// motor follows the command exactly. See `MotorServos`.
  std::optional<MotorServos> servo = std::nullopt;
  /// Friction on the link side, or None (the default): none. See
  /// `LinkFriction`.
  std::optional<LinkFriction> friction = std::nullopt;
  /// A spring that is soft about zero stretch, or None (the default): the
  /// springs above. See `SoftZone`.
  std::optional<SoftZone> soft_zone = std::nullopt;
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
  /// sample to the next, 0 at the last sample. With a servo the motor's θ
  /// and θ̇ stand for q_cmd and q̇_cmd, with a soft zone its spring law for
  /// the cubic's; link friction is not in it.
  RowMajorMatrixXd joint_torques_nm;
  /// World position of the TCP frame's origin, [samples, 3], m.
  RowMajorMatrixXd tool_positions_m;
  /// Motor angles θ, [samples, joints], rad: a motor encoder's readings.
  /// Without a servo they are the command itself.
  RowMajorMatrixXd motor_angles_rad;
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
  /// The springs' own tangent stiffness at their stretch there, per joint
  /// (K (1 + 3 c δ²), the soft zone's law with one): the part of
  /// `stiffness`'s diagonal that sits between motor and link, which a
  /// servo's loop drives in series.
  Eigen::VectorXd spring_tangent_nm_rad;
};

/// A robot arm whose every joint is elastic: a motor that follows the
/// command exactly (or, with `MotorServos`, through a position loop), a
/// spring and a damper, then the rigid links of a URDF (with
/// `LinkFriction`, rubbing). Its equilibrium and linearisation leave
/// friction out: they describe the arm at rest, where the smooth friction
/// vanishes. The inverse (`InvertElasticArm`) honours every effect.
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
  ///         damping or hardening that is not finite and ≥ 0; the same of
  ///         the effects' fields, named "servo_bandwidth_hz",
  ///         "servo_damping_ratio", "rotor_inertia_kgm2" (each > 0),
  ///         "servo_integral_ratio" (in [0, 1]), "coulomb_nm",
  ///         "viscous_nms_rad" (each ≥ 0), "coulomb_velocity_rad_s" (> 0),
  ///         "soft_zone_ratio" (in (0, 1]) and "soft_zone_width_rad" (> 0).
  ElasticJointArm(Dynamics dynamics, ElasticJoints joints);

  const Dynamics& dynamics() const { return dynamics_; }
  const ElasticJoints& joints() const { return joints_; }

  /// The link angles at which the springs hold the links still against
  /// gravity under the motor angles `command_rad`: K (δ + c δ³) = g(q) with
  /// δ = q_cmd − q, solved by Newton's method from q = q_cmd. (The soft
  /// zone's spring with one; a PD servo's motor at rest stands g / K_p off
  /// its command, δ = q_cmd − g(q) / K_p − q.)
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
