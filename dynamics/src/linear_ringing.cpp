/*
 * Steps the link deviation and its rate through one precomputed matrix, collects every predicted
 * pose, and only then runs forward kinematics on the whole batch to find how far the tool point
 * strays from its rest.
 */
#include "linear_ringing.h"

#include <unsupported/Eigen/MatrixFunctions>

#include "elastic_arm_integration.h"

namespace vantrel::util::detail {

double LinearRingingResidualM(const Dynamics& dynamics, const ElasticArmLinearisation& rest,
                              const Eigen::VectorXd& damping_nms_rad, const Eigen::VectorXd& deviation_rad,
                              const Eigen::VectorXd& velocity_rad_s, double sample_time_s, Eigen::Index samples,
                              const Eigen::Vector3d& rest_m, DynamicsWorkspace& ws) {
  const Eigen::Index n = deviation_rad.size();
  const Eigen::LLT<Eigen::MatrixXd> mass(Eigen::MatrixXd(rest.mass));
  // In the state [e; ė] the top rows say that e changes at ė, and the bottom rows give ë = −M⁻¹
  // K_t e − M⁻¹ D ė. The Cholesky factor behind both solves needs a positive definite mass matrix.
  Eigen::MatrixXd system = Eigen::MatrixXd::Zero(2 * n, 2 * n);
  system.topRightCorner(n, n).setIdentity();
  system.bottomLeftCorner(n, n) = -mass.solve(Eigen::MatrixXd(rest.stiffness));
  system.bottomRightCorner(n, n) = -mass.solve(Eigen::MatrixXd(damping_nms_rad.asDiagonal()));
  // One sample's transition, exact for the linear arm: the hold costs a
  // 2n × 2n product a sample, whatever the arm's stiffness.
  const Eigen::MatrixXd transition = (system * sample_time_s).exp();
  Eigen::VectorXd state(2 * n), next(2 * n);
  state << deviation_rad, velocity_rad_s;
  RowMajorMatrixXd poses(samples, n);
  for (Eigen::Index k = 0; k < samples; ++k) {
    // Stored before the step, so row 0 is the starting deviation itself.
    poses.row(k) = (rest.equilibrium_rad + state.head(n)).transpose();
    // noalias() writes straight into `next`, which must therefore stay a separate vector from
    // `state`.
    next.noalias() = transition * state;
    state.swap(next);
  }
  if (!poses.allFinite()) ThrowDiverged();
  const RowMajorMatrixXd tool_m = dynamics.GetForwardKinematicsBatch(poses, ws).first;
  return (tool_m.rowwise() - rest_m.transpose()).rowwise().norm().maxCoeff();
}

}  // namespace vantrel::util::detail
