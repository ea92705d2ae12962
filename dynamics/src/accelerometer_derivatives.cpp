/*
 * Differentiates the specific force at an offset point of the tool frame by the chain rule.
 * Pinocchio supplies how the frame's spatial velocity and acceleration change with the link
 * angles, rates and accelerations; small 3x3 matrices supply how the force changes with each of
 * those. The buffers are sized once, and each evaluation overwrites them along with the
 * workspace's pinocchio data, so a returned reference keeps its values only until the next
 * evaluation.
 */
#include "accelerometer_derivatives.h"

#include <pinocchio/algorithm/frames-derivatives.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/kinematics-derivatives.hpp>
#include <pinocchio/spatial/skew.hpp>

namespace vantrel::util::detail {

AccelerometerDerivatives::AccelerometerDerivatives(DynamicsWorkspace::Impl& ws, const Eigen::Vector3d& offset_m)
    : ws_(ws), offset_m_(offset_m), configuration_(pinocchio::neutral(ws.model->model)) {
  const Eigen::Index nv = ws.model->model.nv;
  // Spatial quantities hold their linear part in the first three rows and their angular part in
  // the last three, which the topRows and bottomRows blocks in `At` rely on.
  for (auto* buffer : {&velocity_dq_, &acceleration_dq_, &acceleration_dv_, &acceleration_da_}) buffer->resize(6, nv);
  derivatives_.resize(3, 3 * nv);
}

const Eigen::Matrix<double, 3, Eigen::Dynamic>& AccelerometerDerivatives::At(const Eigen::VectorXd& q,
                                                                            const Eigen::VectorXd& v,
                                                                            const Eigen::VectorXd& a) {
  const pinocchio::Model& model = ws_.model->model;
  pinocchio::Data& data = ws_.data;
  const auto frame = static_cast<pinocchio::FrameIndex>(ws_.model->tcp_frame);
  const Eigen::Index nv = model.nv;
  WritePinocchioConfiguration(*ws_.model, q, configuration_);
  // Has to run before the frame calls below, which read the joint quantities and derivatives it
  // leaves in `data`.
  pinocchio::computeForwardKinematicsDerivatives(model, data, configuration_, v, a);
  // pinocchio writes only the columns of the joints that move the frame.
  for (auto* buffer : {&velocity_dq_, &acceleration_dq_, &acceleration_dv_, &acceleration_da_}) buffer->setZero();
  pinocchio::getFrameAccelerationDerivatives(model, data, frame, pinocchio::LOCAL, velocity_dq_, acceleration_dq_,
                                             acceleration_dv_, acceleration_da_);
  const pinocchio::SE3& placement = pinocchio::updateFramePlacement(model, data, frame);
  const pinocchio::Motion velocity = pinocchio::getFrameVelocity(model, data, frame, pinocchio::LOCAL);
  const Eigen::Vector3d omega = velocity.angular();
  const Eigen::Vector3d& r = offset_m_;
  // f's change with the origin's velocity, the frame's angular velocity
  // and acceleration, and its turn δθ (R becomes R (I + [δθ]×), and Rᵀ g
  // gains g_O × δθ with g_O = Rᵀ g).
  const Eigen::Matrix3d per_origin_velocity = pinocchio::skew(omega);
  // The product rule on ω × v_O + ω × (ω × r). Moving δω to the right of a cross product flips its
  // sign, hence −[v_O]×, −[ω × r]× and −[ω]×[r]×.
  const Eigen::Matrix3d per_angular_velocity =
      -(pinocchio::skew(velocity.linear()) + pinocchio::skew(omega.cross(r)) + pinocchio::skew(omega) * pinocchio::skew(r));
  const Eigen::Matrix3d per_angular_acceleration = -pinocchio::skew(r);
  const Eigen::Matrix3d per_turn = -pinocchio::skew(placement.rotation().transpose() * model.gravity.linear());
  // The frame's turn in q is its Jacobian's angular part, ∂α/∂q̈.
  const auto& jacobian = acceleration_da_;
  derivatives_.leftCols(nv).noalias() = acceleration_dq_.topRows<3>() +
                                        per_origin_velocity * velocity_dq_.topRows<3>() +
                                        per_angular_velocity * velocity_dq_.bottomRows<3>() +
                                        per_angular_acceleration * acceleration_dq_.bottomRows<3>() +
                                        per_turn * jacobian.bottomRows<3>();
  // Rates do not turn the frame, so the gravity term drops out here.
  derivatives_.middleCols(nv, nv).noalias() = acceleration_dv_.topRows<3>() +
                                              per_origin_velocity * jacobian.topRows<3>() +
                                              per_angular_velocity * jacobian.bottomRows<3>() +
                                              per_angular_acceleration * acceleration_dv_.bottomRows<3>();
  // Accelerations enter only through a_O and α × r, which leaves two terms.
  derivatives_.rightCols(nv).noalias() = jacobian.topRows<3>() + per_angular_acceleration * jacobian.bottomRows<3>();
  return derivatives_;
}

}  // namespace vantrel::util::detail
