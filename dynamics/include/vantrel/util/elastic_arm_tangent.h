#pragma once

#include <Eigen/Core>
#include <optional>
#include <vector>

#include "vantrel/util/elastic_joint_arm.h"

namespace vantrel::util {

/// A parameter of one joint's law (see `ElasticJoints`).
enum class JointParameter {
  /// K, N·m/rad.
  kStiffness,
  /// c, 1/rad². Its derivative, K δ³, holds at c = 0 too: an arm of linear
  /// springs gives the direction in which its springs would start to harden.
  kHardening,
  /// D, N·m·s/rad.
  kDamping,
  /// F_c of the link's friction, N·m; only on an arm with friction.
  kCoulomb,
  /// b of the link's friction, N·m·s/rad; only on an arm with friction.
  kViscous,
  /// r of the soft zone; only on an arm with one.
  kSoftRatio,
  /// w of the soft zone, rad; only on an arm with one.
  kSoftWidth,
  /// The servo's bandwidth, Hz, its rotor's inertia held; only on an arm
  /// with servos.
  kServoBandwidth,
};

/// One joint's parameter as a direction: a column of derivatives.
struct JointParameterDirection {
  JointParameter parameter = JointParameter::kStiffness;
  /// The public joint, 0 … n − 1.
  Eigen::Index joint = 0;
};

/// A perturbation of one joint's command as a direction: the derivative of
/// the run along command_rad + ε e_joint signal_radᵀ, held linearly between
/// its samples as the command is.
struct CommandDirection {
  /// The public joint, 0 … n − 1.
  Eigen::Index joint = 0;
  /// One value per command sample, rad; finite.
  Eigen::VectorXd signal_rad;
};

/// The directions in which `SimulateTangent` differentiates a run. Its
/// columns follow them in this order: the joint parameters as listed, the
/// ten inertial parameters of each listed body, the command directions as
/// listed.
struct ElasticArmTangentDirections {
  std::vector<JointParameterDirection> joint_parameters;
  /// Public joints whose moving body (every link the joint carries up to
  /// the next joint, merged, with the TCP payload on the last) gives ten
  /// directions each: pinocchio's dynamic parameters of that body in its
  /// joint's frame, (m, m c_x, m c_y, m c_z, I_xx, I_xy, I_yy, I_xz, I_yz,
  /// I_zz), kg, kg·m and kg·m², c its centre of mass and I its inertia about
  /// the joint frame's origin. The arm's equations are linear in them.
  std::vector<Eigen::Index> body_inertias;
  std::vector<CommandDirection> command_directions;

  /// The number of columns: joint parameters + 10 × bodies + commands.
  Eigen::Index count() const {
    return static_cast<Eigen::Index>(joint_parameters.size() + 10 * body_inertias.size() +
                                     command_directions.size());
  }
};

/// A run and its derivatives: each sensitivity holds one column per
/// direction, in the order of `ElasticArmTangentDirections`, and one row per
/// output value, in the row order of the run's own signal flattened
/// sample by sample.
struct ElasticArmTangentRun {
  /// Exactly what `ElasticJointArm::Simulate` gives for the same arguments.
  ElasticArmRun run;
  /// ∂ accelerometer reading, [readings · 3, directions], m/s² per unit of
  /// the direction: row 3k + i is reading k's axis i.
  RowMajorMatrixXd accelerometer_sensitivity;
  /// ∂ TCP position, [samples · 3, directions], m per unit: row 3k + i is
  /// sample k's coordinate i.
  RowMajorMatrixXd tool_position_sensitivity;
  /// ∂ link angle, [samples · joints, directions], rad per unit: row
  /// n k + j is sample k's joint j.
  RowMajorMatrixXd link_angle_sensitivity;
  /// ∂ motor angle (the run's `motor_angles_rad`, what the motors'
  /// encoders read), [samples · joints, directions], rad per unit: row
  /// n k + j is sample k's joint j. Without servos the motors are the
  /// command, which only a command direction moves.
  RowMajorMatrixXd motor_angle_sensitivity;
  /// The TCP frame's angular velocity ω at each accelerometer reading,
  /// [readings, 3], rad/s, along the TCP frame's axes; with its angular
  /// acceleration α below, the readings' derivative in the accelerometer's
  /// offset r, which enters them as α × r + ω × (ω × r).
  RowMajorMatrixXd tool_angular_velocity_rad_s;
  /// α at each reading, [readings, 3], rad/s², along the TCP frame's axes.
  RowMajorMatrixXd tool_angular_acceleration_rad_s2;
};

/// Plays `command_rad` on `arm` as `ElasticJointArm::Simulate` does, and
/// differentiates the run in `directions`: the derivatives of the discrete
/// run itself (its fixed-step fourth-order Runge–Kutta integration, the
/// command held linearly between samples, the accelerometer read by partial
/// steps), for which the variational equations are integrated with the
/// run's own stages. The start, the static equilibrium under the first
/// command sample, is differentiated through its equations (the
/// parameters, the bodies through gravity, and the first sample of each
/// command direction move it). The rigid-body derivatives are pinocchio's
/// analytical ones: those of the articulated-body algorithm, the joint
/// torque regressor for the bodies, and those of the TCP frame's velocity
/// and acceleration for the accelerometer.
///
/// Each of the run's stages is linearised once for every direction, so
/// that the cost grows slowly with their count: 60 to 90 directions on a
/// six-joint arm cost six or seven plain runs, where finite differences
/// cost one or two per direction (bench/elastic_arm_tangent_bench.cpp).
/// Without directions it is the plain run, with the TCP frame's ω and α at
/// the readings.
///
/// The arm is shared and unchanged: any number of threads may call this at
/// once, each with its own `DynamicsWorkspace` of the arm's model.
///
/// @throws what `ElasticJointArm::Simulate` throws, and
///         native::InvalidArgumentError, before anything is computed, for
///         directions that name no joint of the arm ("joint_parameters[k]
///         names joint <j>; the arm's joints are 0 to <n-1>", also
///         "body_inertias[k]" and "command_directions[k]", each the field),
///         a joint parameter that is none of `JointParameter`
///         ("joint_parameters"), one of an effect the arm has not
///         ("joint_parameters[k] names a parameter of link friction; the
///         arm has none", also "of a soft zone"), or a command direction whose signal is not
///         one finite value per command sample ("command_directions[k]
///         signal_rad must have shape (<N>,); got (<m>,)", "... must be
///         finite"; field "command_directions").
ElasticArmTangentRun SimulateTangent(const ElasticJointArm& arm, const RowMajorMatrixXd& command_rad,
                                     double sample_time_s, int steps_per_sample,
                                     const std::optional<AccelerometerMount>& accelerometer,
                                     const ElasticArmTangentDirections& directions, DynamicsWorkspace& ws);

}  // namespace vantrel::util
