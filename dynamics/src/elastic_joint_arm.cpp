/*
 * Models an arm whose joints are springs between the commanded angles and the links: it finds the
 * pose where the springs balance gravity, linearises about that pose and simulates commanded
 * motion. The constructor checks the joint data once, and the later methods rely on that.
 * Linearising starts from the equilibrium solve, and both choose the spring law in the same order:
 * servo sag, soft zone, hardening, then linear, so a change to one choice must be made in the
 * other. The caller's workspace is shared scratch that these calls overwrite, so results are
 * copied out of it.
 */
#include "vantrel/util/elastic_joint_arm.h"

#include <cmath>
#include <string>
#include <utility>

#include <pinocchio/algorithm/rnea-derivatives.hpp>
#include <pinocchio/algorithm/rnea.hpp>

#include "dynamics_workspace_impl.h"
#include "elastic_arm_integration.h"
#include "joint_angle_checks.h"
#include "joint_law_derivatives.h"
#include "vantrel/native/error_types.h"
#include "vantrel/native/shape_refusal.h"

namespace vantrel::util {
namespace {

constexpr int kMaxStepsPerSample = 1000;
// Running out of these iterations is reported as having no equilibrium, the same error as a
// singular or unstable pose.
constexpr int kMaxEquilibriumIterations = 100;
// Newton's steps shrink quadratically; a step below this is rounding.
constexpr double kEquilibriumStepTolerance = 1e-13;

void CheckJointCount(const Eigen::VectorXd& values, Eigen::Index joints, const char* name) {
  if (values.size() != joints) {
    throw native::InvalidArgumentError(std::string(name) + " must have shape " + native::ShapeText({joints}) +
                                           "; got " + native::ShapeText({values.size()}),
                                       name);
  }
}

// The count is checked before the values, so a vector of the wrong length is reported by its shape
// even when it also holds bad numbers.
void CheckJointVector(const Eigen::VectorXd& values, Eigen::Index joints, const char* name, bool zero_allowed) {
  CheckJointCount(values, joints, name);
  for (const double value : values) {
    if (!std::isfinite(value) || value < 0.0 || (value == 0.0 && !zero_allowed)) {
      throw native::InvalidArgumentError(
          std::string(name) + (zero_allowed ? " must be finite and non-negative" : " must be finite and positive"),
          name);
    }
  }
}

// A ratio that is a fraction of a whole: above 0, at most 1.
void CheckJointFractions(const Eigen::VectorXd& values, Eigen::Index joints, const char* name, bool zero_allowed) {
  CheckJointCount(values, joints, name);
  for (const double value : values) {
    // The range test is written as a negated acceptance because a comparison with NaN is false:
    // NaN therefore fails it, and infinity fails the upper bound, without a separate finiteness
    // test.
    if (!((value > 0.0 || (zero_allowed && value == 0.0)) && value <= 1.0)) {
      throw native::InvalidArgumentError(
          std::string(name) + " must be finite and in " + (zero_allowed ? "[0, 1]" : "(0, 1]"), name);
    }
  }
}

// An absent group is skipped, so its effect stays off. Within a group the last argument decides
// whether zero is legal: friction and the integral ratio may be zero joint by joint, while the
// servo's other values and the soft zone's must be above it.
void CheckEffects(const ElasticJoints& joints, Eigen::Index n) {
  if (joints.servo) {
    CheckJointVector(joints.servo->bandwidth_hz, n, "servo_bandwidth_hz", false);
    CheckJointVector(joints.servo->damping_ratio, n, "servo_damping_ratio", false);
    CheckJointVector(joints.servo->rotor_inertia_kgm2, n, "rotor_inertia_kgm2", false);
    CheckJointFractions(joints.servo->integral_ratio, n, "servo_integral_ratio", true);
  }
  if (joints.friction) {
    CheckJointVector(joints.friction->coulomb_nm, n, "coulomb_nm", true);
    CheckJointVector(joints.friction->viscous_nms_rad, n, "viscous_nms_rad", true);
    // One scalar serves all joints, so the vector checks do not apply. The error names it
    // coulomb_velocity_rad_s, not by the member's name.
    const double scale = joints.friction->sign_velocity_rad_s;
    if (!std::isfinite(scale) || scale <= 0.0) {
      throw native::InvalidArgumentError("coulomb_velocity_rad_s must be finite and positive",
                                         "coulomb_velocity_rad_s");
    }
  }
  if (joints.soft_zone) {
    CheckJointFractions(joints.soft_zone->ratio, n, "soft_zone_ratio", false);
    CheckJointVector(joints.soft_zone->width_rad, n, "soft_zone_width_rad", false);
  }
}

// The springs' torque and tangent stiffness joint by joint, whatever their
// law: the soft zone's, or the cubic's under a servo's sag.
Eigen::VectorXd SpringTorqueAt(const ElasticJoints& joints, const Eigen::VectorXd& stretch) {
  // SpringShapeAt gives the torque divided by the joint's stiffness, an angle, so multiplying by
  // the stiffness restores newton metres.
  Eigen::VectorXd torque(stretch.size());
  for (Eigen::Index j = 0; j < stretch.size(); ++j) {
    torque[j] = joints.stiffness_nm_rad[j] * detail::SpringShapeAt(joints, j, stretch[j]).torque_rad;
  }
  return torque;
}

// This must stay the derivative of SpringTorqueAt with respect to stretch, since Newton's method
// pairs the two.
Eigen::VectorXd SpringTangentAt(const ElasticJoints& joints, const Eigen::VectorXd& stretch) {
  Eigen::VectorXd tangent(stretch.size());
  for (Eigen::Index j = 0; j < stretch.size(); ++j) {
    tangent[j] = joints.stiffness_nm_rad[j] * detail::SpringShapeAt(joints, j, stretch[j]).tangent;
  }
  return tangent;
}

// The hardening springs' torque K (δ + c δ³) and tangent stiffness
// K (1 + 3 c δ²) at the stretches δ. The linear springs never come here, so
// that their arithmetic stays what it was before springs could harden.
Eigen::VectorXd HardeningSpringTorque(const ElasticJoints& joints, const Eigen::VectorXd& stretch) {
  // The caller must have seen that hardening_rad2 is set, as it is dereferenced here. With K =
  // 100, c = 2 and δ = 0.1 the torque is 100 · 0.1 · (1 + 2 · 0.01) = 10.2.
  return (joints.stiffness_nm_rad.array() * stretch.array() *
          (1.0 + joints.hardening_rad2->array() * stretch.array().square()))
      .matrix();
}

Eigen::VectorXd HardeningSpringTangent(const ElasticJoints& joints, const Eigen::VectorXd& stretch) {
  // For the same K = 100, c = 2 and δ = 0.1 the tangent is 100 · (1 + 3 · 2 · 0.01) = 106, against
  // 100 for the linear spring.
  return (joints.stiffness_nm_rad.array() * (1.0 + 3.0 * joints.hardening_rad2->array() * stretch.array().square()))
      .matrix();
}

[[noreturn]] void ThrowNoEquilibrium() {
  throw native::Error(native::ErrorCode::NotConverged,
                      "no static equilibrium under command_rad: the joints are too soft to carry the arm",
                      "stiffness_nm_rad");
}

}  // namespace

namespace detail {

// Commands come as one row per sample and one column per joint, with at least one row. The shape
// is tested before the values, and the accelerometer's settings only when one is mounted.
void CheckElasticArmRunArguments(const RowMajorMatrixXd& command_rad, Eigen::Index n, double sample_time_s,
                                 int steps_per_sample, const std::optional<AccelerometerMount>& accelerometer) {
  if (command_rad.rows() < 1 || command_rad.cols() != n) {
    throw native::InvalidArgumentError("command_rad must have shape (N, " + std::to_string(n) + "); got (" +
                                           std::to_string(command_rad.rows()) + ", " +
                                           std::to_string(command_rad.cols()) + ")",
                                       "command_rad");
  }
  if (!command_rad.allFinite()) throw native::InvalidArgumentError("command_rad must be finite", "command_rad");
  if (!std::isfinite(sample_time_s) || sample_time_s <= 0.0) {
    throw native::InvalidArgumentError("sample_time_s must be finite and positive", "sample_time_s");
  }
  if (steps_per_sample < 1 || steps_per_sample > kMaxStepsPerSample) {
    throw native::InvalidArgumentError(
        "steps_per_sample must be between 1 and " + std::to_string(kMaxStepsPerSample), "steps_per_sample");
  }
  if (accelerometer) {
    if (!std::isfinite(accelerometer->sample_time_s) || accelerometer->sample_time_s <= 0.0) {
      throw native::InvalidArgumentError("accelerometer.sample_time_s must be finite and positive",
                                         "accelerometer.sample_time_s");
    }
    if (!accelerometer->offset_m.allFinite()) {
      throw native::InvalidArgumentError("accelerometer.offset_m must be finite", "accelerometer.offset_m");
    }
  }
}

}  // namespace detail

ElasticJointArm::ElasticJointArm(Dynamics dynamics, ElasticJoints joints)
    : dynamics_(std::move(dynamics)), joints_(std::move(joints)) {
  // The count is read from the member because the parameter has already been moved from.
  const auto n = static_cast<Eigen::Index>(dynamics_.joint_count());
  CheckJointVector(joints_.stiffness_nm_rad, n, "stiffness_nm_rad", false);
  CheckJointVector(joints_.damping_nms_rad, n, "damping_nms_rad", true);
  // Zero is allowed so that hardening and linear joints can be mixed: with c = 0 the cubic term
  // vanishes and K δ remains.
  if (joints_.hardening_rad2) CheckJointVector(*joints_.hardening_rad2, n, "hardening_rad2", true);
  CheckEffects(joints_, n);
}

// Picks the inertia J for which J ω² is ten times the spring's stiffness, with ω = 2π · bandwidth.
// For 1000 N·m/rad and 10 Hz, ω² is about 3948 and J about 2.53 kg·m². The bandwidth must not be
// zero, since its square is the divisor.
double DefaultRotorInertia(double stiffness_nm_rad, double bandwidth_hz) {
  constexpr double kLoopOverSpring = 10.0;
  constexpr double kTwoPi = 6.28318530717958647692;
  const double omega = kTwoPi * bandwidth_hz;
  return kLoopOverSpring * stiffness_nm_rad / (omega * omega);
}

Eigen::VectorXd ElasticJointArm::StaticEquilibrium(const Eigen::VectorXd& command_rad, DynamicsWorkspace& ws) const {
  // Starting at the command means starting with unstretched springs, a close guess when the joints
  // are stiff.
  return StaticEquilibriumFrom(command_rad, command_rad, ws);
}

// Newton's method on the residual r(q) = spring torque − gravity torque. The start sets only where
// the iteration begins, but where several poses balance it can decide which one is found.
Eigen::VectorXd ElasticJointArm::StaticEquilibriumFrom(const Eigen::VectorXd& command_rad,
                                                       const Eigen::VectorXd& start_rad, DynamicsWorkspace& ws) const {
  DynamicsWorkspace::Impl& impl = ws.CheckedImpl(dynamics_.model());
  const DynamicsModel::Impl& model = *impl.model;
  detail::ValidateJointAngles(command_rad, model.public_joints.size(), "command_rad");
  detail::ValidateJointAngles(start_rad, model.public_joints.size(), "start_rad");
  const Eigen::Index n = command_rad.size();
  Eigen::VectorXd configuration = pinocchio::neutral(model.model);
  // Pinocchio expects this matrix to be zeroed beforehand, as it fills only the entries its joint
  // tree couples.
  Eigen::MatrixXd gravity_dq = Eigen::MatrixXd::Zero(model.model.nv, model.model.nv);
  Eigen::VectorXd q = start_rad;
  const std::optional<Eigen::VectorXd> sag = detail::MotorSag(joints_);
  for (int iteration = 0; iteration < kMaxEquilibriumIterations; ++iteration) {
    WritePinocchioConfiguration(model, q, configuration);
    const Eigen::VectorXd gravity = pinocchio::computeGeneralizedGravity(model.model, impl.data, configuration);
    pinocchio::computeGeneralizedGravityDerivatives(model.model, impl.data, configuration, gravity_dq);
    Eigen::VectorXd residual;
    // The matrix holds minus the residual's derivative, beginning with gravity's part, which is
    // why the step is added to q below. It is a copy because the sag case still needs gravity_dq
    // unchanged.
    Eigen::MatrixXd jacobian = gravity_dq;
    if (sag) {
      // The motors stand off their commands by what their springs carry,
      // the gravity torque, over their servos' stiffness.
      const Eigen::VectorXd stretch = command_rad - q - sag->cwiseProduct(gravity);
      residual = SpringTorqueAt(joints_, stretch) - gravity;
      const Eigen::VectorXd tangent = SpringTangentAt(joints_, stretch);
      // The stretch depends on q directly and through the gravity torque behind the sag, so the
      // chain rule gives diag(tangent) · (I + diag(sag) · gravity_dq). This line adds the second
      // part and the next line the first.
      jacobian += (tangent.cwiseProduct(*sag)).asDiagonal() * gravity_dq;
      jacobian.diagonal() += tangent;
    } else if (joints_.soft_zone) {
      const Eigen::VectorXd stretch = command_rad - q;
      residual = SpringTorqueAt(joints_, stretch) - gravity;
      jacobian.diagonal() += SpringTangentAt(joints_, stretch);
    } else if (joints_.hardening_rad2) {
      const Eigen::VectorXd stretch = command_rad - q;
      residual = HardeningSpringTorque(joints_, stretch) - gravity;
      jacobian.diagonal() += HardeningSpringTangent(joints_, stretch);
    } else {
      // With K = 100, a constant gravity torque of 5 and a command of 0, the first residual is −5
      // and the step −0.05; the next residual is 0 and the loop ends at q = −0.05.
      residual = joints_.stiffness_nm_rad.cwiseProduct(command_rad - q) - gravity;
      jacobian.diagonal() += joints_.stiffness_nm_rad;
    }
    const Eigen::VectorXd step = jacobian.partialPivLu().solve(residual);
    // partialPivLu reports no failure for a singular matrix, so a breakdown is caught by its
    // infinite or NaN result, before it reaches q.
    if (!step.allFinite()) ThrowNoEquilibrium();
    q += step;
    // The tolerance is relative for large angles and absolute near zero: a largest angle of 2 rad
    // allows a step of 3e-13, and a pose at zero can still converge.
    if (step.lpNorm<Eigen::Infinity>() <= kEquilibriumStepTolerance * (1.0 + q.lpNorm<Eigen::Infinity>())) {
      // A pose the springs cannot hold (the stiffness about it not positive
      // definite) would not be an equilibrium the arm rests in.
      jacobian = 0.5 * (jacobian + jacobian.transpose()).eval();
      if (jacobian.llt().info() != Eigen::Success) ThrowNoEquilibrium();
      return q.head(n);
    }
  }
  ThrowNoEquilibrium();
}

std::pair<RowMajorMatrixXd, RowMajorMatrixXd> ElasticJointArm::LinearisedMassAndStiffness(
    const Eigen::VectorXd& command_rad, DynamicsWorkspace& ws) const {
  // Uses the command as the starting guess and drops the pose and spring tangents that the full
  // linearisation also returns.
  ElasticArmLinearisation linearised = LinearisedFrom(command_rad, command_rad, ws);
  return {std::move(linearised.mass), std::move(linearised.stiffness)};
}

ElasticArmLinearisation ElasticJointArm::LinearisedFrom(const Eigen::VectorXd& command_rad,
                                                        const Eigen::VectorXd& start_rad,
                                                        DynamicsWorkspace& ws) const {
  Eigen::VectorXd q = StaticEquilibriumFrom(command_rad, start_rad, ws);
  DynamicsWorkspace::Impl& impl = ws.CheckedImpl(dynamics_.model());
  Eigen::VectorXd configuration = pinocchio::neutral(impl.model->model);
  // The solver's last gravity terms belong to the pose before its final step, so they are computed
  // afresh at the returned q.
  WritePinocchioConfiguration(*impl.model, q, configuration);
  Eigen::MatrixXd gravity_dq = Eigen::MatrixXd::Zero(q.size(), q.size());
  pinocchio::computeGeneralizedGravityDerivatives(impl.model->model, impl.data, configuration, gravity_dq);
  // Averaging with the transpose removes rounding differences, so the stiffness handed out is
  // exactly symmetric.
  RowMajorMatrixXd stiffness = 0.5 * (gravity_dq + gravity_dq.transpose());
  Eigen::VectorXd springs;
  // The sag only shifts the stretch at which the tangent is taken; it adds no term of its own to
  // the stiffness matrix.
  if (const std::optional<Eigen::VectorXd> sag = detail::MotorSag(joints_)) {
    const Eigen::VectorXd gravity = pinocchio::computeGeneralizedGravity(impl.model->model, impl.data, configuration);
    springs = SpringTangentAt(joints_, command_rad - q - sag->cwiseProduct(gravity));
  } else if (joints_.soft_zone) {
    springs = SpringTangentAt(joints_, command_rad - q);
  } else if (joints_.hardening_rad2) {
    springs = HardeningSpringTangent(joints_, command_rad - q);
  } else {
    springs = joints_.stiffness_nm_rad;
  }
  stiffness.diagonal() += springs;
  RowMajorMatrixXd mass = dynamics_.GetMassMatrix(q, ws);
  return {std::move(q), std::move(mass), std::move(stiffness), std::move(springs)};
}

ElasticArmRun ElasticJointArm::Simulate(const RowMajorMatrixXd& command_rad, double sample_time_s,
                                        int steps_per_sample, const std::optional<AccelerometerMount>& accelerometer,
                                        DynamicsWorkspace& ws) const {
  detail::CheckElasticArmRunArguments(command_rad, static_cast<Eigen::Index>(dynamics_.joint_count()), sample_time_s,
                                      steps_per_sample, accelerometer);
  // The integrator takes an observer of the run; a plain simulation passes one that does nothing.
  detail::NoRunObserver nothing;
  return detail::IntegrateElasticArm(*this, command_rad, sample_time_s, steps_per_sample, accelerometer, ws, nothing);
}

}  // namespace vantrel::util
