#include "run_linearisation.h"

#include <pinocchio/algorithm/aba-derivatives.hpp>
#include <pinocchio/algorithm/regressor.hpp>
#include <pinocchio/algorithm/rnea-derivatives.hpp>

#include <Eigen/LU>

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
      laws_(static_cast<std::size_t>(n_)) {}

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
                                 const Eigen::VectorXd& a, AccelerationLinearisation& out) {
  const pinocchio::Model& model = ws_.model->model;
  pinocchio::Data& data = ws_.data;
  motor_ = command_start_ + tau_s * command_slope_;
  EvaluateLaws(motor_, command_slope_, q, v);
  WritePinocchioConfiguration(*ws_.model, q, configuration_);
  // At the joint torques, ∂q̈/∂q and ∂q̈/∂q̇ of the rigid links and M⁻¹,
  // which carries every torque's change to the links.
  pinocchio::computeABADerivatives(model, data, configuration_, v, torque_);
  const Eigen::MatrixXd& inverse_mass = data.Minv;
  out.state.resize(n_, 2 * n_);
  out.state.leftCols(n_) = data.ddq_dq;
  out.state.rightCols(n_) = data.ddq_dv;
  for (Eigen::Index j = 0; j < n_; ++j) {
    const JointLawValue& law = laws_[static_cast<std::size_t>(j)];
    out.state.col(j) -= law.per_stretch_nm_rad * inverse_mass.col(j);
    out.state.col(n_ + j) += (law.per_link_rate_nms_rad - law.per_stretch_rate_nms_rad) * inverse_mass.col(j);
  }

  out.directions.resize(n_, directions_.count());
  for (std::size_t m = 0; m < directions_.joint_parameters.size(); ++m) {
    const auto [parameter, j] = directions_.joint_parameters[m];
    const double torque = JointLawParameterDerivative(arm_.joints(), j, parameter, states_[static_cast<std::size_t>(j)]);
    out.directions.col(static_cast<Eigen::Index>(m)) = torque * inverse_mass.col(j);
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
    // The motor angle moves the stretch, its slope the stretch's rate.
    const double torque = law.per_stretch_nm_rad * (signal_start_[k] + tau_s * signal_slope_[k]) +
                          law.per_stretch_rate_nms_rad * signal_slope_[k];
    out.directions.col(command_column_ + k) = torque * inverse_mass.col(j);
  }
}

RowMajorMatrixXd RunLinearisation::RestTangent(const Eigen::VectorXd& command_rad, const Eigen::VectorXd& rest_rad) {
  const pinocchio::Model& model = ws_.model->model;
  pinocchio::Data& data = ws_.data;
  // At rest: the motor still, the links still.
  EvaluateLaws(command_rad, zero_, rest_rad, zero_);
  WritePinocchioConfiguration(*ws_.model, rest_rad, configuration_);
  Eigen::MatrixXd stiffness = Eigen::MatrixXd::Zero(n_, n_);
  pinocchio::computeGeneralizedGravityDerivatives(model, data, configuration_, stiffness);
  for (Eigen::Index j = 0; j < n_; ++j) stiffness(j, j) += laws_[static_cast<std::size_t>(j)].per_stretch_nm_rad;

  RowMajorMatrixXd torque = RowMajorMatrixXd::Zero(n_, directions_.count());
  for (std::size_t m = 0; m < directions_.joint_parameters.size(); ++m) {
    const auto [parameter, j] = directions_.joint_parameters[m];
    torque(j, static_cast<Eigen::Index>(m)) =
        JointLawParameterDerivative(arm_.joints(), j, parameter, states_[static_cast<std::size_t>(j)]);
  }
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
  return stiffness.partialPivLu().solve(torque);
}

}  // namespace vantrel::util::detail
