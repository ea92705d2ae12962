#pragma once

// The elastic arm's acceleration linearised at the states a run passes
// through, in its state and in the directions of a tangent run: what the
// variational equations integrate.

#include <Eigen/Core>
#include <vector>

#include "dynamics_workspace_impl.h"
#include "joint_law_derivatives.h"
#include "vantrel/util/elastic_arm_tangent.h"

namespace vantrel::util::detail {

/// δq̈ = A [δq; δq̇; δz] + B at one state: A [n, 2n + m] in the link
/// angles and rates and the m motor states z = [θ; θ̇; u] of a servo (m = 0
/// without one), B [n, directions] in the directions, each column one
/// direction's own change of q̈ (its parameter, its body or its command) at
/// that state. With a servo, [δθ̈; δu̇] = A_z [δq; δq̇; δz] + B_z alike.
struct AccelerationLinearisation {
  Eigen::MatrixXd state;
  RowMajorMatrixXd directions;
  Eigen::MatrixXd motor_state;
  RowMajorMatrixXd motor_directions;
};

/// Linearises the arm of one run, interval by interval, at states it is
/// given, on the workspace's pinocchio data (which it overwrites).
class RunLinearisation {
 public:
  /// Checked arguments; keeps references to all three.
  RunLinearisation(const ElasticJointArm& arm, const ElasticArmTangentDirections& directions,
                   DynamicsWorkspace::Impl& ws);

  /// The command interval from then on: the motor angles c + τ s, and
  /// sample i's value and slope of each command direction.
  void SetInterval(Eigen::Index i, const Eigen::VectorXd& start_rad, const Eigen::VectorXd& slope_rad_s,
                   double sample_time_s);

  /// The linearisation at local time `tau_s` of the interval, at the link
  /// angles `q`, rates `v`, the accelerations `a` the arm has there and
  /// the servo's motor state `z` (empty without one).
  void Linearise(double tau_s, const Eigen::VectorXd& q, const Eigen::VectorXd& v, const Eigen::VectorXd& a,
                 const Eigen::VectorXd& z, AccelerationLinearisation& out);

  /// The derivative of the run's start in every direction, [2n + m,
  /// directions]: of the static equilibrium `rest_rad` under the motor
  /// angles `command_rad`, (K_t + ∂g/∂q) δq = ∂τ/∂p − Y_g δπ + K_t δc,
  /// K_t the springs' tangent stiffness and Y_g gravity's regressor; the
  /// links still; with a servo, each motor on its command, δθ = δc, still,
  /// its integral on its spring's torque.
  RowMajorMatrixXd RestTangent(const Eigen::VectorXd& command_rad, const Eigen::VectorXd& rest_rad);

 private:
  // The joints' laws at motor angles `motor_rad` moving at
  // `motor_rate_rad_s` over the links at (q, v), into states_ and laws_.
  void EvaluateLaws(const Eigen::VectorXd& motor_rad, const Eigen::VectorXd& motor_rate_rad_s,
                    const Eigen::VectorXd& q, const Eigen::VectorXd& v);
  // The joint torque regressor at the configuration last written and
  // (v, a), in the data.
  const Eigen::MatrixXd& Regressor(const Eigen::VectorXd& v, const Eigen::VectorXd& a);

  const ElasticJointArm& arm_;
  const ElasticArmTangentDirections& directions_;
  DynamicsWorkspace::Impl& ws_;
  Eigen::Index n_;
  // Where the bodies' and the commands' columns start.
  Eigen::Index body_column_, command_column_;
  Eigen::VectorXd configuration_, torque_, motor_, zero_;
  Eigen::VectorXd command_start_, command_slope_;
  // Each command direction's value at the interval's start and its slope.
  Eigen::VectorXd signal_start_, signal_slope_;
  std::vector<JointLawState> states_;
  std::vector<JointLawValue> laws_;
  // Each servo's gains; empty without servos.
  std::vector<ServoGains> gains_;
};

}  // namespace vantrel::util::detail
