#pragma once

#include <Eigen/Core>

#include "vantrel/util/dynamics.h"
#include "vantrel/util/elastic_joint_arm.h"

namespace vantrel::util {

/// How many samples past a sample the inverse reads of the reference for
/// joints without a servo: two for the fourth-order finite differences of
/// its rate and acceleration, one for the torque's and one for the
/// command's correction for the linear hold (see `InvertElasticArm`). A
/// stream must hold this many samples ahead of the row it emits (one more
/// with a servo: `ElasticArmInverseLookAhead`).
inline constexpr Eigen::Index kElasticArmInverseLookAheadSamples = 4;

/// The look-ahead of the inverse for `joints`: `kElasticArmInverseLookAheadSamples`,
/// and one more sample when they have a servo, whose load reads the motor's
/// acceleration by a central difference.
Eigen::Index ElasticArmInverseLookAhead(const ElasticJoints& joints);

/// Settings of `InvertElasticArm`.
struct ElasticArmInverseOptions {
  /// The command keeps moving after the reference rests, while the
  /// damper's deflection settles on the static one; it stops once every
  /// joint's deflection is within this of its static value, rad (with a
  /// servo, its error too, and its integral within this times K_p), and
  /// its last row is then exactly the static command. Finite and > 0.
  double settle_tolerance_rad = 1e-10;
  /// The longest the command may keep settling after the reference's last
  /// sample, s; finite and > 0.
  double max_settle_s = 2.0;
  /// Correct the samples for the linear hold between them (on by default).
  /// Off: the samples of the continuous solution, for a drive that
  /// interpolates otherwise.
  bool compensate_linear_hold = true;
};

/// The motor command `InvertElasticArm` gives, and what it is made of.
struct ElasticArmInverse {
  /// The motor command, [reference rows + settle rows, joints], rad; row k
  /// is at time k·T. Its first row holds the link at rest at the
  /// reference's first sample, its last at the reference's last, against
  /// gravity.
  RowMajorMatrixXd command_rad;
  /// The inverse dynamics of the reference, τ = M q̈ + C q̇ + g (with
  /// `LinkFriction`, + b q̇ + F_c tanh(q̇ / v_s)), at each of its samples,
  /// [reference rows, joints], N·m: what the springs and dampers transmit.
  RowMajorMatrixXd reference_torque_nm;
  /// How many rows the command has past the reference's last sample.
  Eigen::Index settle_samples = 0;
  /// The largest spring deflection q_cmd − q along the command, per joint,
  /// rad.
  Eigen::VectorXd peak_deflection_rad;
};

/// The scratch of `InvertElasticArm`, owned by one caller and made for one
/// arm's model; reused from call to call.
class ElasticArmInverseWorkspace {
 public:
  /// @throws native::InvalidArgumentError (field "model") for a moved-from
  ///         model.
  explicit ElasticArmInverseWorkspace(const ElasticJointArm& arm);

  DynamicsWorkspace dynamics;
  Eigen::VectorXd configuration, velocity, acceleration;
  RowMajorMatrixXd torque, deflection;
};

/// The motor command that makes the link of `arm` follow `reference_rad`:
/// with q = q_d(t) in M(q) q̈ + C(q, q̇) q̇ + g(q) = K (δ + c δ³) + D δ̇,
/// δ = q_cmd − q, the command is q_d + δ, where δ is the output of a
/// first-order filter per joint driven by the inverse dynamics τ(t) of the
/// reference (pinocchio's recursive Newton–Euler algorithm on the arm's
/// model, its payload and gravity included).
///
/// - The reference is taken as held at its first row before it and at its
///   last after it: the command starts and ends in the static equilibrium
///   of its first and last row, δ = f⁻¹(g(q)), f the spring's torque (the
///   cubic's inverse by Newton's method), and a servo's motor at its rest.
/// - q̇ and q̈ of the reference are its fourth-order central differences.
/// - The filter D δ̇ + K δ = τ is stepped exactly at the sample time for τ
///   linear between samples (exponential decay e^(−KT/D)); D = 0 is the
///   spring's inverse alone. A hardening spring's cubic part, −K c δ³, is
///   taken as a further input, linear between samples, and each step solved
///   for its end by Newton's method: second order in T for that part, whose
///   share of the torque is c δ² (a few per cent).
/// - A drive that holds its command linearly between samples (as
///   `ElasticJointArm` does) filters it by a triangle, which lowers content
///   at ω by sinc²(ωT/2) ≈ 1 − (ωT)²/12; with `compensate_linear_hold` the
///   torque fed to the filter and the command's samples are corrected by
///   −1/12 of their second difference, which leaves the linearly held
///   command driving the link as the continuous one would, to fourth order
///   in T.
///
/// The joints' effects (`ElasticJoints`), each only when the arm has it;
/// without any the command is computed exactly as without the fields:
/// - `LinkFriction`: τ gains the friction of the reference's rate,
///   b q̇ + F_c tanh(q̇ / v_s), which the springs must carry too.
/// - `SoftZone`: its spring law f(δ) = K [δ − (1 − r) w (√π/2) erf(δ/w) +
///   c δ³] replaces the cubic's, in the filter (its nonlinear part a further
///   input, as the cubic's) and in the static inverse; both solved by
///   Newton's method kept in a bracket, as the law's slope falls to r K
///   near zero.
/// - `MotorServos`: δ is the motor's θ − q, θ = q_d + δ, and the command
///   leads the motor by the loop's error, c = θ + e. Spring and damper
///   carry exactly τ, so the loop J_m θ̈ = K_p e + K_d ė + u − τ, u̇ = K_i e,
///   is a filter of the load w = J_m θ̈ + τ (θ̈ θ's second difference),
///   stepped exactly over a sample for w linear across it. At rest a PD
///   loop's error carries the load, e = τ / K_p, an integral's u does
///   (e = 0), as the simulated arm starts. The look-ahead grows by one
///   sample (`ElasticArmInverseLookAhead`).
///
/// @param reference_rad [samples, joints] link angles, at least one row,
///        every value finite.
/// @throws native::InvalidArgumentError naming "reference_rad" (shape, or a
///         value that is not finite: "reference_rad must be finite; row <k>
///         joint <j> is nan"), "sample_time_s" (not finite and > 0),
///         "settle_tolerance_rad", "max_settle_s", and "workspace" for a
///         workspace of another model; all before any computation.
/// @throws native::Error code NotConverged (field "max_settle_s") when the
///         deflection has not settled within `max_settle_s`.
/// Refuses a link reference `InvertElasticArm` cannot invert for an arm of
/// `joint_count` joints, as it does: a shape other than [N ≥ 1,
/// joint_count], or a value that is not finite (field "reference_rad").
void CheckElasticArmReference(const RowMajorMatrixXd& reference_rad, Eigen::Index joint_count);

ElasticArmInverse InvertElasticArm(const ElasticJointArm& arm, const RowMajorMatrixXd& reference_rad,
                                   double sample_time_s, const ElasticArmInverseOptions& options,
                                   ElasticArmInverseWorkspace& workspace);

}  // namespace vantrel::util
