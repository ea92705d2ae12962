#pragma once

// The fixed-step integration of an `ElasticJointArm`'s run, written once for
// `Simulate` and for `SimulateTangent`: the tangent run follows every stage
// of the very integration the plain run takes, through an observer that
// sees each state the integration evaluates and never writes one. The
// plain run's observer does nothing, so that its arithmetic is the
// integration's alone.

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <optional>

#include <pinocchio/algorithm/aba.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/kinematics.hpp>

#include "dynamics_workspace_impl.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/elastic_joint_arm.h"

namespace vantrel::util::detail {

/// Refuses what `ElasticJointArm::Simulate` refuses of its arguments (see
/// there), naming the argument, before anything is computed.
void CheckElasticArmRunArguments(const RowMajorMatrixXd& command_rad, Eigen::Index joint_count, double sample_time_s,
                                 int steps_per_sample, const std::optional<AccelerometerMount>& accelerometer);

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
  /// the input vectors themselves. After each of the step's three later
  /// stages it calls `stage(k, τ, q, v, q̈)`, k = 1, 2, 3, with the state at
  /// which that stage evaluated the acceleration.
  template <typename StageObserver>
  void Step(double tau_s, double h_s, const Eigen::VectorXd& q_in, const Eigen::VectorXd& v_in,
            const Eigen::VectorXd& a_in, Eigen::VectorXd& q, Eigen::VectorXd& v, StageObserver&& stage) {
    const double half = 0.5 * h_s;
    q_ = q_in + half * v_in;
    k2q_ = v_in + half * a_in;
    k2v_ = Acceleration(tau_s + half, q_, k2q_);
    stage(1, tau_s + half, q_, k2q_, k2v_);
    q_ = q_in + half * k2q_;
    k3q_ = v_in + half * k2v_;
    k3v_ = Acceleration(tau_s + half, q_, k3q_);
    stage(2, tau_s + half, q_, k3q_, k3v_);
    q_ = q_in + h_s * k3q_;
    k4q_ = v_in + h_s * k3v_;
    k4v_ = Acceleration(tau_s + h_s, q_, k4q_);
    stage(3, tau_s + h_s, q_, k4q_, k4v_);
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

/// The tool frame's motion where the accelerometer reads it, along the TCP
/// frame's axes.
struct ToolMotion {
  /// The specific force at the mounting point, m/s².
  Eigen::Vector3d specific_force_m_s2;
  /// ω and α of the TCP frame, rad/s and rad/s².
  Eigen::Vector3d angular_velocity_rad_s;
  Eigen::Vector3d angular_acceleration_rad_s2;
};

/// Reads the accelerometer from the state of the last `Acceleration` call.
inline ToolMotion ToolMotionAt(const DynamicsModel::Impl& model, pinocchio::Data& data, const LinkDynamics& link,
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
  return {point - placement.rotation().transpose() * model.model.gravity.linear(), omega, acceleration.angular()};
}

/// Which step a stage belongs to: the run's own, or the partial step that
/// reaches an accelerometer reading between two of its states.
enum class StepKind { kRun, kReading };

/// The observer of a plain run: it sees nothing. Its members are every
/// point at which the integration shows its state, in the order it does:
/// - `Rest(q)`: the static equilibrium the run starts from;
/// - `Interval(i, c, s)`: command interval i begins, motor angle c + τ s;
/// - `Sample(i, q)`: sample i's signals are written (the run's last state
///   at the sample's instant, the data's placements its own);
/// - `StepStart(τ, q, v, q̈)`: a step starts (also before the readings of a
///   single-sample run);
/// - `Stage(kind, k, τ, q, v, q̈)`: stage k (1 … 3) of a step of that kind;
/// - `Reading(k, τ, into, q, v, q̈, motion)`: reading k, `into` past the
///   step's start, after its own partial step's stages;
/// - `StepEnd(h)`: the step of length h has been taken.
struct NoRunObserver {
  void Rest(const Eigen::VectorXd&) {}
  void Interval(Eigen::Index, const Eigen::VectorXd&, const Eigen::VectorXd&) {}
  void Sample(Eigen::Index, const Eigen::VectorXd&) {}
  void StepStart(double, const Eigen::VectorXd&, const Eigen::VectorXd&, const Eigen::VectorXd&) {}
  void Stage(StepKind, int, double, const Eigen::VectorXd&, const Eigen::VectorXd&, const Eigen::VectorXd&) {}
  void Reading(Eigen::Index, double, double, const Eigen::VectorXd&, const Eigen::VectorXd&, const Eigen::VectorXd&,
               const ToolMotion&) {}
  void StepEnd(double) {}
};

/// How many readings an accelerometer of `period_s` takes over a command of
/// `samples`: every instant k·period up to the last sample.
inline Eigen::Index AccelerometerReadingCount(Eigen::Index samples, double sample_time_s, double period_s) {
  const double end_s = static_cast<double>(samples - 1) * sample_time_s;
  // The slack keeps an instant that rounding puts a hair past the end.
  return static_cast<Eigen::Index>(std::floor(end_s / period_s + 1e-9)) + 1;
}

/// `ElasticJointArm::Simulate` on checked arguments, shown to `observer`.
template <typename Observer>
ElasticArmRun IntegrateElasticArm(const ElasticJointArm& arm, const RowMajorMatrixXd& command_rad,
                                  double sample_time_s, int steps_per_sample,
                                  const std::optional<AccelerometerMount>& accelerometer, DynamicsWorkspace& ws,
                                  Observer& observer) {
  DynamicsWorkspace::Impl& impl = ws.CheckedImpl(arm.dynamics().model());
  const DynamicsModel::Impl& model = *impl.model;
  const Eigen::Index n = command_rad.cols();
  const Eigen::Index samples = command_rad.rows();
  const double step_s = sample_time_s / steps_per_sample;

  ElasticArmRun run;
  run.link_angles_rad.resize(samples, n);
  run.link_velocities_rad_s.resize(samples, n);
  run.joint_torques_nm.resize(samples, n);
  run.tool_positions_m.resize(samples, 3);
  const Eigen::Index readings =
      accelerometer ? AccelerometerReadingCount(samples, sample_time_s, accelerometer->sample_time_s) : 0;
  run.accelerometer_m_s2.resize(readings, 3);

  Eigen::VectorXd q = arm.StaticEquilibrium(command_rad.row(0).transpose(), ws);
  observer.Rest(q);
  Eigen::VectorXd v = Eigen::VectorXd::Zero(n);
  Eigen::VectorXd a(n), q_reading(n), v_reading(n), a_reading(n);
  LinkDynamics link(model, impl.data, arm.joints());
  Eigen::VectorXd slope(n);
  const auto tcp = static_cast<pinocchio::FrameIndex>(model.tcp_frame);
  Eigen::Index reading = 0;
  auto reading_stage = [&](int k, double at_s, const Eigen::VectorXd& qs, const Eigen::VectorXd& vs,
                           const Eigen::VectorXd& as) { observer.Stage(StepKind::kReading, k, at_s, qs, vs, as); };
  auto run_stage = [&](int k, double at_s, const Eigen::VectorXd& qs, const Eigen::VectorXd& vs,
                       const Eigen::VectorXd& as) { observer.Stage(StepKind::kRun, k, at_s, qs, vs, as); };

  // The accelerometer at `into_s` past the state (q, v, a) at local time
  // `tau_s`: from a partial step, which leaves the run itself unchanged.
  auto read = [&](double tau_s, double into_s) {
    if (into_s > 0.0) {
      link.Step(tau_s, into_s, q, v, a, q_reading, v_reading, reading_stage);
      a_reading = link.Acceleration(tau_s + into_s, q_reading, v_reading);
    } else {
      q_reading = q;
      v_reading = v;
      a_reading = a;
      WritePinocchioConfiguration(model, q, link.configuration_buffer());
    }
    const ToolMotion motion = ToolMotionAt(model, impl.data, link, v_reading, a_reading, accelerometer->offset_m);
    run.accelerometer_m_s2.row(reading) = motion.specific_force_m_s2.transpose();
    observer.Reading(reading, tau_s + into_s, into_s, q_reading, v_reading, a_reading, motion);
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
    observer.Interval(i, command_rad.row(i).transpose(), slope);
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
        observer.Sample(i, q);
        if (last) break;
      }
      observer.StepStart(tau_s, q, v, a);
      const double step_start_s = interval_start_s + tau_s;
      const double step_end_s = interval_start_s + (step + 1) * step_s;
      const bool final_step = i + 2 == samples && step + 1 == steps_per_sample;
      while (reading < readings) {
        const double at_s = static_cast<double>(reading) * accelerometer->sample_time_s;
        if (!(at_s < step_end_s) && !final_step) break;
        read(tau_s, std::clamp(at_s - step_start_s, 0.0, step_s));
      }
      link.Step(tau_s, step_s, q, v, a, q, v, run_stage);
      observer.StepEnd(step_s);
    }
    if (!q.allFinite() || !v.allFinite()) {
      throw native::Error(native::ErrorCode::NotConverged,
                          "the integration diverged: the step is too long for the stiffest joint; take more "
                          "steps_per_sample",
                          "steps_per_sample");
    }
  }
  // A single-sample command has no step: its one reading is at rest.
  if (reading < readings) observer.StepStart(0.0, q, v, a);
  while (reading < readings) read(0.0, 0.0);
  return run;
}

}  // namespace vantrel::util::detail
