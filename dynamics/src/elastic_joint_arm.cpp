#include "vantrel/util/elastic_joint_arm.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <pinocchio/algorithm/aba.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/algorithm/rnea-derivatives.hpp>
#include <pinocchio/algorithm/rnea.hpp>

#include "dynamics_workspace_impl.h"
#include "joint_angle_checks.h"
#include "vantrel/native/error_types.h"
#include "vantrel/native/shape_refusal.h"

namespace vantrel::util {
namespace {

constexpr int kMaxStepsPerSample = 1000;
constexpr int kMaxEquilibriumIterations = 100;
// Newton's steps shrink quadratically; a step below this is rounding.
constexpr double kEquilibriumStepTolerance = 1e-13;

void CheckJointVector(const Eigen::VectorXd& values, Eigen::Index joints, const char* name, bool zero_allowed) {
  if (values.size() != joints) {
    throw native::InvalidArgumentError(std::string(name) + " must have shape " + native::ShapeText({joints}) +
                                           "; got " + native::ShapeText({values.size()}),
                                       name);
  }
  for (const double value : values) {
    if (!std::isfinite(value) || value < 0.0 || (value == 0.0 && !zero_allowed)) {
      throw native::InvalidArgumentError(
          std::string(name) + (zero_allowed ? " must be finite and non-negative" : " must be finite and positive"),
          name);
    }
  }
}

// The hardening springs' torque K (δ + c δ³) and tangent stiffness
// K (1 + 3 c δ²) at the stretches δ. The linear springs never come here, so
// that their arithmetic stays what it was before springs could harden.
Eigen::VectorXd HardeningSpringTorque(const ElasticJoints& joints, const Eigen::VectorXd& stretch) {
  return (joints.stiffness_nm_rad.array() * stretch.array() *
          (1.0 + joints.hardening_rad2->array() * stretch.array().square()))
      .matrix();
}

Eigen::VectorXd HardeningSpringTangent(const ElasticJoints& joints, const Eigen::VectorXd& stretch) {
  return (joints.stiffness_nm_rad.array() * (1.0 + 3.0 * joints.hardening_rad2->array() * stretch.array().square()))
      .matrix();
}

[[noreturn]] void ThrowNoEquilibrium() {
  throw native::Error(native::ErrorCode::NotConverged,
                      "no static equilibrium under command_rad: the joints are too soft to carry the arm",
                      "stiffness_nm_rad");
}

/// The link side's equations of motion over one command interval, in which
/// the motor angle is c + τ·s at the local time τ, and the fixed-step
/// integration of them. Holds every buffer the integration needs.
class LinkDynamics {
 public:
  LinkDynamics(const DynamicsModel::Impl& model, pinocchio::Data& data, const ElasticJoints& joints)
      : model_(model),
        data_(data),
        joints_(joints),
        hardening_(joints.hardening_rad2 ? &*joints.hardening_rad2 : nullptr) {
    const Eigen::Index n = joints.stiffness_nm_rad.size();
    configuration_ = pinocchio::neutral(model.model);
    for (Eigen::VectorXd* buffer : {&torque_, &stretch_, &command_start_, &command_slope_, &k2q_, &k2v_, &k3q_, &k3v_,
                                    &k4q_, &k4v_, &q_}) {
      buffer->setZero(n);
    }
  }

  void SetInterval(const Eigen::VectorXd& start, const Eigen::VectorXd& slope) {
    command_start_ = start;
    command_slope_ = slope;
  }

  /// q̈ at local time `tau_s`. Leaves the spring and damper torque in
  /// `torque()`, the configuration in `configuration()` and the joint
  /// placements in the data (the world-convention algorithm computes them),
  /// until the next call.
  const Eigen::VectorXd& Acceleration(double tau_s, const Eigen::VectorXd& q, const Eigen::VectorXd& v) {
    if (hardening_ == nullptr) {
      torque_.noalias() = joints_.stiffness_nm_rad.cwiseProduct(command_start_ + tau_s * command_slope_ - q);
    } else {
      stretch_.noalias() = command_start_ + tau_s * command_slope_ - q;
      torque_.array() =
          joints_.stiffness_nm_rad.array() * stretch_.array() * (1.0 + hardening_->array() * stretch_.array().square());
    }
    torque_.noalias() += joints_.damping_nms_rad.cwiseProduct(command_slope_ - v);
    WritePinocchioConfiguration(model_, q, configuration_);
    return pinocchio::aba(model_.model, data_, configuration_, v, torque_, pinocchio::Convention::WORLD);
  }

  /// One classical Runge–Kutta step of length `h_s` from local time
  /// `tau_s`, given the acceleration `a_in` at its start; `q` and `v` may be
  /// the input vectors themselves.
  void Step(double tau_s, double h_s, const Eigen::VectorXd& q_in, const Eigen::VectorXd& v_in,
            const Eigen::VectorXd& a_in, Eigen::VectorXd& q, Eigen::VectorXd& v) {
    const double half = 0.5 * h_s;
    q_ = q_in + half * v_in;
    k2q_ = v_in + half * a_in;
    k2v_ = Acceleration(tau_s + half, q_, k2q_);
    q_ = q_in + half * k2q_;
    k3q_ = v_in + half * k2v_;
    k3v_ = Acceleration(tau_s + half, q_, k3q_);
    q_ = q_in + h_s * k3q_;
    k4q_ = v_in + h_s * k3v_;
    k4v_ = Acceleration(tau_s + h_s, q_, k4q_);
    q = q_in + (h_s / 6.0) * (v_in + 2.0 * k2q_ + 2.0 * k3q_ + k4q_);
    v = v_in + (h_s / 6.0) * (a_in + 2.0 * k2v_ + 2.0 * k3v_ + k4v_);
  }

  const Eigen::VectorXd& torque() const { return torque_; }
  const Eigen::VectorXd& configuration() const { return configuration_; }
  Eigen::VectorXd& configuration_buffer() { return configuration_; }

 private:
  const DynamicsModel::Impl& model_;
  pinocchio::Data& data_;
  const ElasticJoints& joints_;
  // The hardening of the springs, or null for linear ones.
  const Eigen::VectorXd* hardening_;
  Eigen::VectorXd configuration_;
  Eigen::VectorXd torque_, stretch_, command_start_, command_slope_;
  Eigen::VectorXd k2q_, k2v_, k3q_, k3v_, k4q_, k4v_, q_;
};

/// Reads the accelerometer from the state of the last `Acceleration` call:
/// the specific force at the mounting point along the TCP frame's axes.
Eigen::Vector3d SpecificForce(const DynamicsModel::Impl& model, pinocchio::Data& data, const LinkDynamics& link,
                              const Eigen::VectorXd& v, const Eigen::VectorXd& a, const Eigen::Vector3d& offset_m) {
  const auto frame = static_cast<pinocchio::FrameIndex>(model.tcp_frame);
  pinocchio::forwardKinematics(model.model, data, link.configuration(), v, a);
  const pinocchio::SE3& placement = pinocchio::updateFramePlacement(model.model, data, frame);
  const pinocchio::Motion velocity = pinocchio::getFrameVelocity(model.model, data, frame, pinocchio::LOCAL);
  const pinocchio::Motion acceleration = pinocchio::getFrameAcceleration(model.model, data, frame, pinocchio::LOCAL);
  const Eigen::Vector3d omega = velocity.angular();
  // The frame origin's classical acceleration, then the rigid offset's
  // tangential and centripetal terms.
  const Eigen::Vector3d origin = acceleration.linear() + omega.cross(velocity.linear());
  const Eigen::Vector3d point = origin + acceleration.angular().cross(offset_m) + omega.cross(omega.cross(offset_m));
  return point - placement.rotation().transpose() * model.model.gravity.linear();
}

}  // namespace

ElasticJointArm::ElasticJointArm(Dynamics dynamics, ElasticJoints joints)
    : dynamics_(std::move(dynamics)), joints_(std::move(joints)) {
  const auto n = static_cast<Eigen::Index>(dynamics_.joint_count());
  CheckJointVector(joints_.stiffness_nm_rad, n, "stiffness_nm_rad", false);
  CheckJointVector(joints_.damping_nms_rad, n, "damping_nms_rad", true);
  if (joints_.hardening_rad2) CheckJointVector(*joints_.hardening_rad2, n, "hardening_rad2", true);
}

Eigen::VectorXd ElasticJointArm::StaticEquilibrium(const Eigen::VectorXd& command_rad, DynamicsWorkspace& ws) const {
  return StaticEquilibriumFrom(command_rad, command_rad, ws);
}

Eigen::VectorXd ElasticJointArm::StaticEquilibriumFrom(const Eigen::VectorXd& command_rad,
                                                       const Eigen::VectorXd& start_rad, DynamicsWorkspace& ws) const {
  DynamicsWorkspace::Impl& impl = ws.CheckedImpl(dynamics_.model());
  const DynamicsModel::Impl& model = *impl.model;
  detail::ValidateJointAngles(command_rad, model.public_joints.size(), "command_rad");
  detail::ValidateJointAngles(start_rad, model.public_joints.size(), "start_rad");
  const Eigen::Index n = command_rad.size();
  Eigen::VectorXd configuration = pinocchio::neutral(model.model);
  Eigen::MatrixXd gravity_dq = Eigen::MatrixXd::Zero(model.model.nv, model.model.nv);
  Eigen::VectorXd q = start_rad;
  for (int iteration = 0; iteration < kMaxEquilibriumIterations; ++iteration) {
    WritePinocchioConfiguration(model, q, configuration);
    const Eigen::VectorXd gravity = pinocchio::computeGeneralizedGravity(model.model, impl.data, configuration);
    pinocchio::computeGeneralizedGravityDerivatives(model.model, impl.data, configuration, gravity_dq);
    Eigen::VectorXd residual;
    Eigen::MatrixXd jacobian = gravity_dq;
    if (joints_.hardening_rad2) {
      const Eigen::VectorXd stretch = command_rad - q;
      residual = HardeningSpringTorque(joints_, stretch) - gravity;
      jacobian.diagonal() += HardeningSpringTangent(joints_, stretch);
    } else {
      residual = joints_.stiffness_nm_rad.cwiseProduct(command_rad - q) - gravity;
      jacobian.diagonal() += joints_.stiffness_nm_rad;
    }
    const Eigen::VectorXd step = jacobian.partialPivLu().solve(residual);
    if (!step.allFinite()) ThrowNoEquilibrium();
    q += step;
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
  ElasticArmLinearisation linearised = LinearisedFrom(command_rad, command_rad, ws);
  return {std::move(linearised.mass), std::move(linearised.stiffness)};
}

ElasticArmLinearisation ElasticJointArm::LinearisedFrom(const Eigen::VectorXd& command_rad,
                                                        const Eigen::VectorXd& start_rad,
                                                        DynamicsWorkspace& ws) const {
  Eigen::VectorXd q = StaticEquilibriumFrom(command_rad, start_rad, ws);
  DynamicsWorkspace::Impl& impl = ws.CheckedImpl(dynamics_.model());
  Eigen::VectorXd configuration = pinocchio::neutral(impl.model->model);
  WritePinocchioConfiguration(*impl.model, q, configuration);
  Eigen::MatrixXd gravity_dq = Eigen::MatrixXd::Zero(q.size(), q.size());
  pinocchio::computeGeneralizedGravityDerivatives(impl.model->model, impl.data, configuration, gravity_dq);
  RowMajorMatrixXd stiffness = 0.5 * (gravity_dq + gravity_dq.transpose());
  if (joints_.hardening_rad2) {
    stiffness.diagonal() += HardeningSpringTangent(joints_, command_rad - q);
  } else {
    stiffness.diagonal() += joints_.stiffness_nm_rad;
  }
  RowMajorMatrixXd mass = dynamics_.GetMassMatrix(q, ws);
  return {std::move(q), std::move(mass), std::move(stiffness)};
}

ElasticArmRun ElasticJointArm::Simulate(const RowMajorMatrixXd& command_rad, double sample_time_s,
                                        int steps_per_sample, const std::optional<AccelerometerMount>& accelerometer,
                                        DynamicsWorkspace& ws) const {
  const auto n = static_cast<Eigen::Index>(dynamics_.joint_count());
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
  DynamicsWorkspace::Impl& impl = ws.CheckedImpl(dynamics_.model());
  const DynamicsModel::Impl& model = *impl.model;
  const Eigen::Index samples = command_rad.rows();
  const double end_s = static_cast<double>(samples - 1) * sample_time_s;
  const double step_s = sample_time_s / steps_per_sample;

  ElasticArmRun run;
  run.link_angles_rad.resize(samples, n);
  run.link_velocities_rad_s.resize(samples, n);
  run.joint_torques_nm.resize(samples, n);
  run.tool_positions_m.resize(samples, 3);
  Eigen::Index readings = 0;
  if (accelerometer) {
    // Every instant k·period up to the last sample; the slack keeps an
    // instant that rounding puts a hair past the end.
    readings = static_cast<Eigen::Index>(std::floor(end_s / accelerometer->sample_time_s + 1e-9)) + 1;
  }
  run.accelerometer_m_s2.resize(readings, 3);

  Eigen::VectorXd q = StaticEquilibrium(command_rad.row(0).transpose(), ws);
  Eigen::VectorXd v = Eigen::VectorXd::Zero(n);
  Eigen::VectorXd a(n), q_reading(n), v_reading(n), a_reading(n);
  LinkDynamics link(model, impl.data, joints_);
  Eigen::VectorXd slope(n);
  const auto tcp = static_cast<pinocchio::FrameIndex>(model.tcp_frame);
  Eigen::Index reading = 0;

  // The accelerometer at `into_s` past the state (q, v, a) at local time
  // `tau_s`: from a partial step, which leaves the run itself unchanged.
  auto read = [&](double tau_s, double into_s) {
    if (into_s > 0.0) {
      link.Step(tau_s, into_s, q, v, a, q_reading, v_reading);
      a_reading = link.Acceleration(tau_s + into_s, q_reading, v_reading);
    } else {
      q_reading = q;
      v_reading = v;
      a_reading = a;
      WritePinocchioConfiguration(model, q, link.configuration_buffer());
    }
    run.accelerometer_m_s2.row(reading) =
        SpecificForce(model, impl.data, link, v_reading, a_reading, accelerometer->offset_m).transpose();
    ++reading;
  };

  for (Eigen::Index i = 0; i < samples; ++i) {
    const bool last = i + 1 == samples;
    if (last) {
      slope.setZero();
    } else {
      slope = (command_rad.row(i + 1) - command_rad.row(i)).transpose() / sample_time_s;
    }
    link.SetInterval(command_rad.row(i).transpose(), slope);
    const double interval_start_s = static_cast<double>(i) * sample_time_s;
    for (int step = 0; step < steps_per_sample; ++step) {
      const double tau_s = step * step_s;
      a = link.Acceleration(tau_s, q, v);
      if (step == 0) {
        // The sample's own signals, from the call that gave its acceleration.
        run.link_angles_rad.row(i) = q.transpose();
        run.link_velocities_rad_s.row(i) = v.transpose();
        run.joint_torques_nm.row(i) = link.torque().transpose();
        run.tool_positions_m.row(i) =
            pinocchio::updateFramePlacement(model.model, impl.data, tcp).translation().transpose();
        if (last) break;
      }
      const double step_start_s = interval_start_s + tau_s;
      const double step_end_s = interval_start_s + (step + 1) * step_s;
      const bool final_step = i + 2 == samples && step + 1 == steps_per_sample;
      while (reading < readings) {
        const double at_s = static_cast<double>(reading) * accelerometer->sample_time_s;
        if (!(at_s < step_end_s) && !final_step) break;
        read(tau_s, std::clamp(at_s - step_start_s, 0.0, step_s));
      }
      link.Step(tau_s, step_s, q, v, a, q, v);
    }
    if (!q.allFinite() || !v.allFinite()) {
      throw native::Error(native::ErrorCode::NotConverged,
                          "the integration diverged: the step is too long for the stiffest joint; take more "
                          "steps_per_sample",
                          "steps_per_sample");
    }
  }
  // A single-sample command has no step: its one reading is at rest.
  while (reading < readings) read(0.0, 0.0);
  return run;
}

}  // namespace vantrel::util
