#pragma once

// How an accelerometer on the TCP frame's link reads a change of the arm's
// state: the derivatives of the specific force it measures.

#include <Eigen/Core>

#include "dynamics_workspace_impl.h"

namespace vantrel::util::detail {

/// The specific force f = a_O + ω × v_O + α × r + ω × (ω × r) − Rᵀ g at the
/// offset r from the TCP frame's origin O, along the TCP frame's axes (a_O
/// and v_O the origin's spatial acceleration and velocity in that frame,
/// R its rotation), differentiated in the link angles, rates and
/// accelerations by pinocchio's derivatives of the frame's velocity and
/// acceleration. Holds its buffers; writes the workspace's data.
class AccelerometerDerivatives {
 public:
  AccelerometerDerivatives(DynamicsWorkspace::Impl& ws, const Eigen::Vector3d& offset_m);

  /// [∂f/∂q  ∂f/∂q̇  ∂f/∂q̈], [3, 3n], at the state (q, v, a).
  const Eigen::Matrix<double, 3, Eigen::Dynamic>& At(const Eigen::VectorXd& q, const Eigen::VectorXd& v,
                                                     const Eigen::VectorXd& a);

 private:
  DynamicsWorkspace::Impl& ws_;
  Eigen::Vector3d offset_m_;
  Eigen::VectorXd configuration_;
  // The frame's spatial velocity in q, and its spatial acceleration in q,
  // q̇ and q̈ (the last also the velocity's in q̇: the frame's Jacobian).
  Eigen::Matrix<double, 6, Eigen::Dynamic> velocity_dq_, acceleration_dq_, acceleration_dv_, acceleration_da_;
  Eigen::Matrix<double, 3, Eigen::Dynamic> derivatives_;
};

}  // namespace vantrel::util::detail
