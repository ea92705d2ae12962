#include "run_linearisation.h"

#include <pinocchio/algorithm/aba-derivatives.hpp>
#include <pinocchio/algorithm/regressor.hpp>
#include <pinocchio/algorithm/rnea-derivatives.hpp>
#include <pinocchio/algorithm/rnea.hpp>

#include <Eigen/LU>
#include <optional>

namespace vantrel::util::detail {

namespace {

// pinocchio's dynamic parameters of one body.
constexpr Eigen::Index kBodyParameters = 10;

// The regressor's first column of public joint `joint`'s body: pinocchio's
// joints from 1 on, ten columns each.
Eigen::Index BodyColumn(const DynamicsModel::Impl& model, Eigen::Index joint) {
  return kBodyParameters * static_cast<Eigen::Index>(model.public_joints[static_cast<std::size_t>(joint)].joint_id - 1);
}

}  // namespace

RunLinearisation::RunLinearisation(const ElasticJointArm& arm, const ElasticArmTangentDirections& directions,
                                   DynamicsWorkspace::Impl& ws)
    : arm_(arm),
      directions_(directions),
      ws_(ws),
      n_(static_cast<Eigen::Index>(arm.dynamics().joint_count())),
      body_column_(static_cast<Eigen::Index>(directions.joint_parameters.size())),
      command_column_(body_column_ + kBodyParameters * static_cast<Eigen::Index>(directions.body_inertias.size())),
      configuration_(pinocchio::neutral(ws.model->model)),
      torque_(Eigen::VectorXd::Zero(n_)),
      motor_(Eigen::VectorXd::Zero(n_)),
      zero_(Eigen::VectorXd::Zero(n_)),
      command_start_(Eigen::VectorXd::Zero(n_)),
      command_slope_(Eigen::VectorXd::Zero(n_)),
      signal_start_(Eigen::VectorXd::Zero(static_cast<Eigen::Index>(directions.command_directions.size()))),
      signal_slope_(Eigen::VectorXd::Zero(signal_start_.size())),
      states_(static_cast<std::size_t>(n_)),
      laws_(static_cast<std::size_t>(n_)) {
  if (arm.joints().servo) {
    for (Eigen::Index j = 0; j < n_; ++j) gains_.push_back(ServoGainsOf(*arm.joints().servo, j));
  }
}

void RunLinearisation::SetInterval(Eigen::Index i, const Eigen::VectorXd& start_rad,
                                   const Eigen::VectorXd& slope_rad_s, double sample_time_s) {
  command_start_ = start_rad;
  command_slope_ = slope_rad_s;
  for (std::size_t m = 0; m < directions_.command_directions.size(); ++m) {
    const Eigen::VectorXd& signal = directions_.command_directions[m].signal_rad;
    const auto k = static_cast<Eigen::Index>(m);
    signal_start_[k] = signal[i];
    // Held as the command is: the same slope to the next sample, none
    // after the last.
    signal_slope_[k] = i + 1 < signal.size() ? (signal[i + 1] - signal[i]) / sample_time_s : 0.0;
  }
}

void RunLinearisation::EvaluateLaws(const Eigen::VectorXd& motor_rad, const Eigen::VectorXd& motor_rate_rad_s,
                                    const Eigen::VectorXd& q, const Eigen::VectorXd& v) {
  for (Eigen::Index j = 0; j < n_; ++j) {
    const auto k = static_cast<std::size_t>(j);
    states_[k] = {motor_rad[j] - q[j], motor_rate_rad_s[j] - v[j], v[j]};
    laws_[k] = JointLaw(arm_.joints(), j, states_[k]);
    torque_[j] = laws_[k].torque_nm;
  }
}

const Eigen::MatrixXd& RunLinearisation::Regressor(const Eigen::VectorXd& v, const Eigen::VectorXd& a) {
  return pinocchio::computeJointTorqueRegressor(ws_.model->model, ws_.data, configuration_, v, a);
}

void RunLinearisation::Linearise(double tau_s, const Eigen::VectorXd& q, const Eigen::VectorXd& v,
                                 const Eigen::VectorXd& a, const Eigen::VectorXd& z, AccelerationLinearisation& out) {
  const pinocchio::Model& model = ws_.model->model;
  pinocchio::Data& data = ws_.data;
  const bool servo = !gains_.empty();
  const Eigen::Index motor_states = servo ? 3 * n_ : 0;
  if (servo) {
    EvaluateLaws(z.head(n_), z.segment(n_, n_), q, v);
  } else {
    motor_ = command_start_ + tau_s * command_slope_;
    EvaluateLaws(motor_, command_slope_, q, v);
  }
  WritePinocchioConfiguration(*ws_.model, q, configuration_);
  // At the joint torques, ∂q̈/∂q and ∂q̈/∂q̇ of the rigid links and M⁻¹,
  // which carries every torque's change to the links.
  pinocchio::computeABADerivatives(model, data, configuration_, v, torque_);
  const Eigen::MatrixXd& inverse_mass = data.Minv;
  out.state.resize(n_, 2 * n_ + motor_states);
  out.state.leftCols(n_) = data.ddq_dq;
  out.state.middleCols(n_, n_) = data.ddq_dv;
  for (Eigen::Index j = 0; j < n_; ++j) {
    const JointLawValue& law = laws_[static_cast<std::size_t>(j)];
    out.state.col(j) -= law.per_stretch_nm_rad * inverse_mass.col(j);
    out.state.col(n_ + j) += (law.per_link_rate_nms_rad - law.per_stretch_rate_nms_rad) * inverse_mass.col(j);
  }
  if (servo) {
    // The motor moves the stretch as the link does, the other way; the
    // motor's own rows: J_m θ̈ = K_p (c − θ) + K_d (ċ − θ̇) + u − τ_j,
    // u̇ = K_i (c − θ).
    out.state.rightCols(motor_states).setZero();
    out.motor_state.setZero(2 * n_, 2 * n_ + motor_states);
    for (Eigen::Index j = 0; j < n_; ++j) {
      const JointLawValue& law = laws_[static_cast<std::size_t>(j)];
      const ServoGains& gains = gains_[static_cast<std::size_t>(j)];
      out.state.col(2 * n_ + j) = law.per_stretch_nm_rad * inverse_mass.col(j);
      out.state.col(3 * n_ + j) = law.per_stretch_rate_nms_rad * inverse_mass.col(j);
      const double inverse_inertia = 1.0 / gains.rotor_inertia_kgm2;
      auto row = out.motor_state.row(j);
      row[j] = law.per_stretch_nm_rad * inverse_inertia;
      row[n_ + j] = law.per_stretch_rate_nms_rad * inverse_inertia;
      row[2 * n_ + j] = -(gains.proportional_nm_rad + law.per_stretch_nm_rad) * inverse_inertia;
      row[3 * n_ + j] = -(gains.derivative_nms_rad + law.per_stretch_rate_nms_rad) * inverse_inertia;
      row[4 * n_ + j] = inverse_inertia;
      out.motor_state(n_ + j, 2 * n_ + j) = -gains.integral_nm_rad_s;
    }
    out.motor_directions.setZero(2 * n_, directions_.count());
  }

  out.directions.resize(n_, directions_.count());
  for (std::size_t m = 0; m < directions_.joint_parameters.size(); ++m) {
    const auto [parameter, j] = directions_.joint_parameters[m];
    const double torque = JointLawParameterDerivative(arm_.joints(), j, parameter, states_[static_cast<std::size_t>(j)]);
    out.directions.col(static_cast<Eigen::Index>(m)) = torque * inverse_mass.col(j);
    // What the link gains through the spring, the motor carries.
    if (servo && ParameterMovesTheTransmission(parameter)) {
      out.motor_directions(j, static_cast<Eigen::Index>(m)) =
          -torque / gains_[static_cast<std::size_t>(j)].rotor_inertia_kgm2;
    }
    if (parameter == JointParameter::kServoBandwidth) {
      // The loop's gains move with its bandwidth, acting on its error.
      const ServoGains per_hz = ServoGainsPerBandwidth(*arm_.joints().servo, j);
      const double error = command_start_[j] + tau_s * command_slope_[j] - z[j];
      const double error_rate = command_slope_[j] - z[n_ + j];
      out.motor_directions(j, static_cast<Eigen::Index>(m)) =
          (per_hz.proportional_nm_rad * error + per_hz.derivative_nms_rad * error_rate) / per_hz.rotor_inertia_kgm2;
      out.motor_directions(n_ + j, static_cast<Eigen::Index>(m)) = per_hz.integral_nm_rad_s * error;
    }
  }
  if (!directions_.body_inertias.empty()) {
    // The links' equations are linear in the bodies' parameters,
    // M q̈ + b = Y(q, q̇, q̈) π, so at fixed torque δq̈ = −M⁻¹ Y δπ.
    const Eigen::MatrixXd& regressor = Regressor(v, a);
    for (std::size_t b = 0; b < directions_.body_inertias.size(); ++b) {
      out.directions.middleCols(body_column_ + kBodyParameters * static_cast<Eigen::Index>(b), kBodyParameters)
          .noalias() = -inverse_mass.lazyProduct(
              regressor.middleCols(BodyColumn(*ws_.model, directions_.body_inertias[b]), kBodyParameters));
    }
  }
  for (std::size_t m = 0; m < directions_.command_directions.size(); ++m) {
    const Eigen::Index j = directions_.command_directions[m].joint;
    const auto k = static_cast<Eigen::Index>(m);
    const JointLawValue& law = laws_[static_cast<std::size_t>(j)];
    if (servo) {
      // The command reaches the link only through the servo's error.
      const ServoGains& gains = gains_[static_cast<std::size_t>(j)];
      const double command = signal_start_[k] + tau_s * signal_slope_[k];
      out.directions.col(command_column_ + k).setZero();
      out.motor_directions(j, command_column_ + k) =
          (gains.proportional_nm_rad * command + gains.derivative_nms_rad * signal_slope_[k]) /
          gains.rotor_inertia_kgm2;
      out.motor_directions(n_ + j, command_column_ + k) = gains.integral_nm_rad_s * command;
      continue;
    }
    // The motor angle moves the stretch, its slope the stretch's rate.
    const double torque = law.per_stretch_nm_rad * (signal_start_[k] + tau_s * signal_slope_[k]) +
                          law.per_stretch_rate_nms_rad * signal_slope_[k];
    out.directions.col(command_column_ + k) = torque * inverse_mass.col(j);
  }
}

RowMajorMatrixXd RunLinearisation::RestTangent(const Eigen::VectorXd& command_rad, const Eigen::VectorXd& rest_rad) {
  const pinocchio::Model& model = ws_.model->model;
  pinocchio::Data& data = ws_.data;
  WritePinocchioConfiguration(*ws_.model, rest_rad, configuration_);
  // At rest: the motor still, the links still; a PD servo's motor stands
  // S g off its command, S = 1 / K_p.
  const std::optional<Eigen::VectorXd> sag = MotorSag(arm_.joints());
  Eigen::VectorXd motor = command_rad;
  if (sag) motor -= sag->cwiseProduct(pinocchio::computeGeneralizedGravity(model, data, configuration_));
  EvaluateLaws(motor, zero_, rest_rad, zero_);
  Eigen::MatrixXd gravity_dq = Eigen::MatrixXd::Zero(n_, n_);
  pinocchio::computeGeneralizedGravityDerivatives(model, data, configuration_, gravity_dq);
  Eigen::MatrixXd stiffness = gravity_dq;
  Eigen::VectorXd tangent(n_);
  for (Eigen::Index j = 0; j < n_; ++j) tangent[j] = laws_[static_cast<std::size_t>(j)].per_stretch_nm_rad;
  stiffness.diagonal() += tangent;

  RowMajorMatrixXd torque = RowMajorMatrixXd::Zero(n_, directions_.count());
  for (std::size_t m = 0; m < directions_.joint_parameters.size(); ++m) {
    const auto [parameter, j] = directions_.joint_parameters[m];
    torque(j, static_cast<Eigen::Index>(m)) =
        JointLawParameterDerivative(arm_.joints(), j, parameter, states_[static_cast<std::size_t>(j)]);
  }
  const Eigen::Index body_columns = kBodyParameters * static_cast<Eigen::Index>(directions_.body_inertias.size());
  if (!directions_.body_inertias.empty()) {
    // Gravity's part of the regressor: g(q) = Y(q, 0, 0) π.
    const Eigen::MatrixXd& regressor = Regressor(zero_, zero_);
    for (std::size_t b = 0; b < directions_.body_inertias.size(); ++b) {
      torque.middleCols(body_column_ + kBodyParameters * static_cast<Eigen::Index>(b), kBodyParameters) =
          -regressor.middleCols(BodyColumn(*ws_.model, directions_.body_inertias[b]), kBodyParameters);
    }
  }
  for (std::size_t m = 0; m < directions_.command_directions.size(); ++m) {
    const CommandDirection& direction = directions_.command_directions[m];
    torque(direction.joint, command_column_ + static_cast<Eigen::Index>(m)) =
        laws_[static_cast<std::size_t>(direction.joint)].per_stretch_nm_rad * direction.signal_rad[0];
  }
  // A PD loop's bandwidth moves its motor as a command would: its
  // stand-off g / K_p shrinks by g δK_p / K_p², g what the motor carries
  // at rest, K_p (c − θ).
  RowMajorMatrixXd motor_offset = RowMajorMatrixXd::Zero(n_, directions_.count());
  if (sag) {
    for (std::size_t m = 0; m < directions_.joint_parameters.size(); ++m) {
      const auto [parameter, j] = directions_.joint_parameters[m];
      if (parameter != JointParameter::kServoBandwidth || (*sag)[j] == 0.0) continue;
      const double stiffness = gains_[static_cast<std::size_t>(j)].proportional_nm_rad;
      const double carried = stiffness * (command_rad[j] - motor[j]);
      motor_offset(j, static_cast<Eigen::Index>(m)) =
          carried * ServoGainsPerBandwidth(*arm_.joints().servo, j).proportional_nm_rad / (stiffness * stiffness);
      torque(j, static_cast<Eigen::Index>(m)) += tangent[j] * motor_offset(j, static_cast<Eigen::Index>(m));
    }
  }
  // −Y δπ, the bodies' own change of the load the springs carry.
  const RowMajorMatrixXd body_torque = torque.middleCols(body_column_, body_columns);
  if (sag) {
    // The motor's stand-off moves with the load L = ∂g/∂q δq + Y δπ:
    // (K_t + ∂g/∂q + K_t S ∂g/∂q) δq = ∂τ/∂p + K_t δc − (1 + K_t S) Y δπ.
    const Eigen::VectorXd compliance = tangent.cwiseProduct(*sag);
    stiffness += compliance.asDiagonal() * gravity_dq;
    torque.middleCols(body_column_, body_columns) =
        (Eigen::VectorXd::Ones(n_) + compliance).asDiagonal() * body_torque;
  }
  const RowMajorMatrixXd rest = stiffness.partialPivLu().solve(torque);
  if (gains_.empty()) return rest;
  // The links still; each motor still, at δc − S L, its integral (with
  // one) on the load L.
  RowMajorMatrixXd load = gravity_dq * rest;
  load.middleCols(body_column_, body_columns) -= body_torque;
  RowMajorMatrixXd start = RowMajorMatrixXd::Zero(5 * n_, directions_.count());
  start.topRows(n_) = rest;
  start.middleRows(2 * n_, n_) = motor_offset;
  for (std::size_t m = 0; m < directions_.command_directions.size(); ++m) {
    const CommandDirection& direction = directions_.command_directions[m];
    start(2 * n_ + direction.joint, command_column_ + static_cast<Eigen::Index>(m)) = direction.signal_rad[0];
  }
  for (Eigen::Index j = 0; j < n_; ++j) {
    if (gains_[static_cast<std::size_t>(j)].integral_nm_rad_s > 0.0) {
      start.row(4 * n_ + j) = load.row(j);
    } else {
      start.row(2 * n_ + j) -= load.row(j) / gains_[static_cast<std::size_t>(j)].proportional_nm_rad;
    }
  }
  return start;
}

}  // namespace vantrel::util::detail
