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
#include <vector>

#include <pinocchio/algorithm/aba.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/algorithm/rnea.hpp>

#include "dynamics_workspace_impl.h"
#include "joint_law_derivatives.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/elastic_joint_arm.h"

namespace vantrel::util::detail {

/// native::Error code NotConverged (field "steps_per_sample"): a run whose
/// state is no longer finite.
[[noreturn]] inline void ThrowDiverged() {
  throw native::Error(native::ErrorCode::NotConverged,
                      "the integration diverged: the step is too long for the stiffest joint; take more "
                      "steps_per_sample",
                      "steps_per_sample");
}

/// Refuses what `ElasticJointArm::Simulate` refuses of its arguments (see
/// there), naming the argument, before anything is computed.
void CheckElasticArmRunArguments(const RowMajorMatrixXd& command_rad, Eigen::Index joint_count, double sample_time_s,
                                 int steps_per_sample, const std::optional<AccelerometerMount>& accelerometer);

/// The arm's equations of motion over one command interval, in which the
/// command is c + τ·s at the local time τ, and the fixed-step integration
/// of them. The state is the link angles q, their rates v and, with a
/// servo, the motor state z = [θ; θ̇; u] (empty without one: each motor is
/// then the command). Holds every buffer the integration needs.
class LinkDynamics {
 public:
  LinkDynamics(const DynamicsModel::Impl& model, pinocchio::Data& data, const ElasticJoints& joints)
      : model_(model),
        data_(data),
        joints_(joints),
        hardening_(joints.hardening_rad2 ? &*joints.hardening_rad2 : nullptr),
        effects_(joints.servo || joints.friction || joints.soft_zone) {
    const Eigen::Index n = joints.stiffness_nm_rad.size();
    configuration_ = pinocchio::neutral(model.model);
    for (Eigen::VectorXd* buffer : {&torque_, &stretch_, &command_start_, &command_slope_, &k2q_, &k2v_, &k3q_, &k3v_,
                                    &k4q_, &k4v_, &q_, &link_torque_}) {
      buffer->setZero(n);
    }
    const Eigen::Index motor_states = joints.servo ? 3 * n : 0;
    for (Eigen::VectorXd* buffer : {&motor_rate_, &k2z_, &k3z_, &k4z_, &z_}) buffer->setZero(motor_states);
    if (joints.servo) {
      gains_.reserve(static_cast<std::size_t>(n));
      for (Eigen::Index j = 0; j < n; ++j) gains_.push_back(ServoGainsOf(*joints.servo, j));
    }
  }

  /// The size of the motor state z: 3n with a servo, else 0.
  Eigen::Index motor_states() const { return motor_rate_.size(); }

  void SetInterval(const Eigen::VectorXd& start, const Eigen::VectorXd& slope) {
    command_start_ = start;
    command_slope_ = slope;
  }

  /// The motor state at rest under the command `command_rad` with the links
  /// at rest at `rest_rad`: each motor still, carrying the gravity torque
  /// g there, on its command with its integral at g, or g / K_p off it
  /// without an integral. Empty without a servo. Overwrites the
  /// configuration and the data's gravity.
  Eigen::VectorXd RestMotorState(const Eigen::VectorXd& command_rad, const Eigen::VectorXd& rest_rad) {
    Eigen::VectorXd z = Eigen::VectorXd::Zero(motor_states());
    const Eigen::Index n = command_rad.size();
    if (z.size() == 0) return z;
    WritePinocchioConfiguration(model_, rest_rad, configuration_);
    const Eigen::VectorXd gravity = pinocchio::computeGeneralizedGravity(model_.model, data_, configuration_);
    for (Eigen::Index j = 0; j < n; ++j) {
      const ServoGains& gains = gains_[static_cast<std::size_t>(j)];
      if (gains.integral_nm_rad_s > 0.0) {
        z[j] = command_rad[j];
        z[2 * n + j] = gravity[j];
      } else {
        z[j] = command_rad[j] - gravity[j] / gains.proportional_nm_rad;
      }
    }
    return z;
  }

  /// q̈ at local time `tau_s`. Leaves what the springs and dampers transmit
  /// in `torque()`, the motor state's rate in `motor_rate()`, the
  /// configuration in `configuration()` and the joint placements in the
  /// data (the world-convention algorithm computes them), until the next
  /// call.
  const Eigen::VectorXd& Acceleration(double tau_s, const Eigen::VectorXd& q, const Eigen::VectorXd& v,
                                      const Eigen::VectorXd& z) {
    if (effects_) return AccelerationWithEffects(tau_s, q, v, z);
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
  /// `tau_s`, given the rates `a_in` and `zr_in` at its start; the outputs
  /// may be the input vectors themselves. After each of the step's three
  /// later stages it calls `stage(k, τ, q, v, q̈, z)`, k = 1, 2, 3, with the
  /// state at which that stage evaluated the rates.
  template <typename StageObserver>
  void Step(double tau_s, double h_s, const Eigen::VectorXd& q_in, const Eigen::VectorXd& v_in,
            const Eigen::VectorXd& z_in, const Eigen::VectorXd& a_in, const Eigen::VectorXd& zr_in,
            Eigen::VectorXd& q, Eigen::VectorXd& v, Eigen::VectorXd& z, StageObserver&& stage) {
    const double half = 0.5 * h_s;
    q_ = q_in + half * v_in;
    k2q_ = v_in + half * a_in;
    z_ = z_in + half * zr_in;
    k2v_ = Acceleration(tau_s + half, q_, k2q_, z_);
    k2z_ = motor_rate_;
    stage(1, tau_s + half, q_, k2q_, k2v_, z_);
    q_ = q_in + half * k2q_;
    k3q_ = v_in + half * k2v_;
    z_ = z_in + half * k2z_;
    k3v_ = Acceleration(tau_s + half, q_, k3q_, z_);
    k3z_ = motor_rate_;
    stage(2, tau_s + half, q_, k3q_, k3v_, z_);
    q_ = q_in + h_s * k3q_;
    k4q_ = v_in + h_s * k3v_;
    z_ = z_in + h_s * k3z_;
    k4v_ = Acceleration(tau_s + h_s, q_, k4q_, z_);
    k4z_ = motor_rate_;
    stage(3, tau_s + h_s, q_, k4q_, k4v_, z_);
    q = q_in + (h_s / 6.0) * (v_in + 2.0 * k2q_ + 2.0 * k3q_ + k4q_);
    v = v_in + (h_s / 6.0) * (a_in + 2.0 * k2v_ + 2.0 * k3v_ + k4v_);
    z = z_in + (h_s / 6.0) * (zr_in + 2.0 * k2z_ + 2.0 * k3z_ + k4z_);
  }

  const Eigen::VectorXd& torque() const { return torque_; }
  const Eigen::VectorXd& motor_rate() const { return motor_rate_; }
  const Eigen::VectorXd& configuration() const { return configuration_; }
  Eigen::VectorXd& configuration_buffer() { return configuration_; }

 private:
  // Every joint's law by itself: the motors from the servo's state or the
  // command, the spring's law whichever it is, the link's friction.
  const Eigen::VectorXd& AccelerationWithEffects(double tau_s, const Eigen::VectorXd& q, const Eigen::VectorXd& v,
                                                 const Eigen::VectorXd& z) {
    const Eigen::Index n = q.size();
    const bool servo = !gains_.empty();
    for (Eigen::Index j = 0; j < n; ++j) {
      const double command = command_start_[j] + tau_s * command_slope_[j];
      const double motor = servo ? z[j] : command, motor_rate = servo ? z[n + j] : command_slope_[j];
      const JointLawValue law = JointLaw(joints_, j, {motor - q[j], motor_rate - v[j], v[j]});
      torque_[j] = law.transmitted_nm;
      link_torque_[j] = law.torque_nm;
      if (servo) {
        const ServoGains& gains = gains_[static_cast<std::size_t>(j)];
        const double error = command - motor;
        motor_rate_[j] = motor_rate;
        motor_rate_[n + j] = (gains.proportional_nm_rad * error +
                              gains.derivative_nms_rad * (command_slope_[j] - motor_rate) + z[2 * n + j] -
                              law.transmitted_nm) /
                             gains.rotor_inertia_kgm2;
        motor_rate_[2 * n + j] = gains.integral_nm_rad_s * error;
      }
    }
    WritePinocchioConfiguration(model_, q, configuration_);
    return pinocchio::aba(model_.model, data_, configuration_, v, link_torque_, pinocchio::Convention::WORLD);
  }

  const DynamicsModel::Impl& model_;
  pinocchio::Data& data_;
  const ElasticJoints& joints_;
  // The hardening of the springs, or null for linear ones.
  const Eigen::VectorXd* hardening_;
  // Whether any joint has a servo, friction or a soft zone: the arm without
  // them keeps the vectorised arithmetic it always had.
  bool effects_;
  std::vector<ServoGains> gains_;
  Eigen::VectorXd configuration_;
  Eigen::VectorXd torque_, link_torque_, stretch_, command_start_, command_slope_;
  Eigen::VectorXd k2q_, k2v_, k3q_, k3v_, k4q_, k4v_, q_;
  Eigen::VectorXd motor_rate_, k2z_, k3z_, k4z_, z_;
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
/// - `StepStart(τ, q, v, q̈, z)`: a step starts (also before the readings
///   of a single-sample run);
/// - `Stage(kind, k, τ, q, v, q̈, z)`: stage k (1 … 3) of a step of that
///   kind;
/// - `Reading(k, τ, into, q, v, q̈, z, motion)`: reading k, `into` past the
///   step's start, after its own partial step's stages;
/// z being the servo's motor state (empty without one).
/// - `StepEnd(h)`: the step of length h has been taken.
struct NoRunObserver {
  void Rest(const Eigen::VectorXd&) {}
  void Interval(Eigen::Index, const Eigen::VectorXd&, const Eigen::VectorXd&) {}
  void Sample(Eigen::Index, const Eigen::VectorXd&) {}
  void StepStart(double, const Eigen::VectorXd&, const Eigen::VectorXd&, const Eigen::VectorXd&,
                 const Eigen::VectorXd&) {}
  void Stage(StepKind, int, double, const Eigen::VectorXd&, const Eigen::VectorXd&, const Eigen::VectorXd&,
             const Eigen::VectorXd&) {}
  void Reading(Eigen::Index, double, double, const Eigen::VectorXd&, const Eigen::VectorXd&, const Eigen::VectorXd&,
               const Eigen::VectorXd&, const ToolMotion&) {}
  void StepEnd(double) {}
};

/// How many readings an accelerometer of `period_s` takes over a command of
/// `samples`: every instant k·period up to the last sample.
inline Eigen::Index AccelerometerReadingCount(Eigen::Index samples, double sample_time_s, double period_s) {
  const double end_s = static_cast<double>(samples - 1) * sample_time_s;
  // The slack keeps an instant that rounding puts a hair past the end.
  return static_cast<Eigen::Index>(std::floor(end_s / period_s + 1e-9)) + 1;
}

/// Where a run of an arm without a servo starts, when not at rest: its
/// links' angles and rates.
struct LinkStart {
  Eigen::VectorXd angles_rad;
  Eigen::VectorXd velocities_rad_s;
};

/// `ElasticJointArm::Simulate` on checked arguments, shown to `observer`;
/// from `start` instead of the static equilibrium under the first row when
/// given (a run continued where another stopped, bit for bit as one run).
template <typename Observer>
ElasticArmRun IntegrateElasticArm(const ElasticJointArm& arm, const RowMajorMatrixXd& command_rad,
                                  double sample_time_s, int steps_per_sample,
                                  const std::optional<AccelerometerMount>& accelerometer, DynamicsWorkspace& ws,
                                  Observer& observer, const std::optional<LinkStart>& start = std::nullopt) {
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
  run.motor_angles_rad.resize(samples, n);
  const Eigen::Index readings =
      accelerometer ? AccelerometerReadingCount(samples, sample_time_s, accelerometer->sample_time_s) : 0;
  run.accelerometer_m_s2.resize(readings, 3);

  Eigen::VectorXd q = start ? start->angles_rad : arm.StaticEquilibrium(command_rad.row(0).transpose(), ws);
  observer.Rest(q);
  Eigen::VectorXd v = start ? start->velocities_rad_s : Eigen::VectorXd::Zero(n);
  Eigen::VectorXd a(n), q_reading(n), v_reading(n), a_reading(n);
  LinkDynamics link(model, impl.data, arm.joints());
  const bool servo = link.motor_states() > 0;
  Eigen::VectorXd z = link.RestMotorState(command_rad.row(0).transpose(), q);
  Eigen::VectorXd z_rate(z.size()), z_reading(z.size());
  Eigen::VectorXd slope(n);
  const auto tcp = static_cast<pinocchio::FrameIndex>(model.tcp_frame);
  Eigen::Index reading = 0;
  auto reading_stage = [&](int k, double at_s, const Eigen::VectorXd& qs, const Eigen::VectorXd& vs,
                           const Eigen::VectorXd& as, const Eigen::VectorXd& zs) {
    observer.Stage(StepKind::kReading, k, at_s, qs, vs, as, zs);
  };
  auto run_stage = [&](int k, double at_s, const Eigen::VectorXd& qs, const Eigen::VectorXd& vs,
                       const Eigen::VectorXd& as, const Eigen::VectorXd& zs) {
    observer.Stage(StepKind::kRun, k, at_s, qs, vs, as, zs);
  };

  // The accelerometer at `into_s` past the state (q, v, a) at local time
  // `tau_s`: from a partial step, which leaves the run itself unchanged.
  auto read = [&](double tau_s, double into_s) {
    if (into_s > 0.0) {
      link.Step(tau_s, into_s, q, v, z, a, z_rate, q_reading, v_reading, z_reading, reading_stage);
      a_reading = link.Acceleration(tau_s + into_s, q_reading, v_reading, z_reading);
    } else {
      q_reading = q;
      v_reading = v;
      a_reading = a;
      z_reading = z;
      WritePinocchioConfiguration(model, q, link.configuration_buffer());
    }
    const ToolMotion motion = ToolMotionAt(model, impl.data, link, v_reading, a_reading, accelerometer->offset_m);
    run.accelerometer_m_s2.row(reading) = motion.specific_force_m_s2.transpose();
    observer.Reading(reading, tau_s + into_s, into_s, q_reading, v_reading, a_reading, z_reading, motion);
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
      a = link.Acceleration(tau_s, q, v, z);
      z_rate = link.motor_rate();
      if (step == 0) {
        // The sample's own signals, from the call that gave its acceleration.
        run.link_angles_rad.row(i) = q.transpose();
        run.link_velocities_rad_s.row(i) = v.transpose();
        run.joint_torques_nm.row(i) = link.torque().transpose();
        if (servo) {
          run.motor_angles_rad.row(i) = z.head(n).transpose();
        } else {
          run.motor_angles_rad.row(i) = command_rad.row(i);
        }
        run.tool_positions_m.row(i) =
            pinocchio::updateFramePlacement(model.model, impl.data, tcp).translation().transpose();
        observer.Sample(i, q);
        if (last) break;
      }
      observer.StepStart(tau_s, q, v, a, z);
      const double step_start_s = interval_start_s + tau_s;
      const double step_end_s = interval_start_s + (step + 1) * step_s;
      const bool final_step = i + 2 == samples && step + 1 == steps_per_sample;
      while (reading < readings) {
        const double at_s = static_cast<double>(reading) * accelerometer->sample_time_s;
        if (!(at_s < step_end_s) && !final_step) break;
        read(tau_s, std::clamp(at_s - step_start_s, 0.0, step_s));
      }
      link.Step(tau_s, step_s, q, v, z, a, z_rate, q, v, z, run_stage);
      observer.StepEnd(step_s);
    }
    if (!q.allFinite() || !v.allFinite() || !z.allFinite()) ThrowDiverged();
  }
  // A single-sample command has no step: its one reading is at rest.
  if (reading < readings) observer.StepStart(0.0, q, v, a, z);
  while (reading < readings) read(0.0, 0.0);
  return run;
}

}  // namespace vantrel::util::detail
