// Batch forms of the single-configuration queries: one joint vector per row,
// the whole batch checked before the first row, rows evaluated in order with
// one workspace.

#include <vector>

#include "joint_angle_checks.h"
#include "vantrel/util/dynamics.h"

namespace vantrel::util {
namespace {

// Each result is a separate matrix stored at its row's index, so row 2 of the batch lands in
// element 2. The query runs to completion inside this call, which is why callers may pass lambdas
// that capture the workspace by reference. A query that throws discards the results gathered so
// far.
template <typename RowQuery>
std::vector<RowMajorMatrixXd> MapRows(const RowMajorMatrixXd& batch, std::size_t joint_count, RowQuery&& query) {
  detail::ValidateJointAngleBatch(batch, joint_count);
  std::vector<RowMajorMatrixXd> results;
  results.reserve(static_cast<std::size_t>(batch.rows()));
  for (Eigen::Index row = 0; row < batch.rows(); ++row) {
    const Eigen::VectorXd q = batch.row(row).transpose();
    results.push_back(query(q));
  }
  return results;
}

}  // namespace

// Every row yields one value per joint, so the results fit one matrix of the batch's own shape: 10
// poses of a 6-joint arm give 10 by 6. Gravity itself is checked inside GetGravityTorque, once per
// row.
RowMajorMatrixXd Dynamics::GetGravityTorquesBatch(const RowMajorMatrixXd& joint_angles_batch, DynamicsWorkspace& ws,
                                                  const Eigen::Vector3d& g_world) const {
  detail::ValidateJointAngleBatch(joint_angles_batch, joint_count());
  RowMajorMatrixXd torques(joint_angles_batch.rows(), joint_angles_batch.cols());
  for (Eigen::Index row = 0; row < joint_angles_batch.rows(); ++row) {
    const Eigen::VectorXd q = joint_angles_batch.row(row).transpose();
    torques.row(row) = GetGravityTorque(q, ws, g_world).transpose();
  }
  return torques;
}

// Row i of both matrices belongs to row i of the batch, with quaternions in x, y, z, w order.
// Signs are not aligned between rows, so neighbouring poses may get quaternions of opposite sign;
// a caller that interpolates must handle that.
std::pair<RowMajorMatrixXd, RowMajorMatrixXd> Dynamics::GetForwardKinematicsBatch(
    const RowMajorMatrixXd& joint_angles_batch, DynamicsWorkspace& ws) const {
  detail::ValidateJointAngleBatch(joint_angles_batch, joint_count());
  RowMajorMatrixXd positions(joint_angles_batch.rows(), 3);
  RowMajorMatrixXd quaternions(joint_angles_batch.rows(), 4);
  for (Eigen::Index row = 0; row < joint_angles_batch.rows(); ++row) {
    const Eigen::VectorXd q = joint_angles_batch.row(row).transpose();
    const auto [position, quaternion] = GetForwardKinematics(q, ws);
    positions.row(row) = position.transpose();
    quaternions.row(row) = quaternion.transpose();
  }
  // The moves matter: named locals inside a braced pair would otherwise be copied.
  return {std::move(positions), std::move(quaternions)};
}

std::vector<RowMajorMatrixXd> Dynamics::GetJacobianMatricesBatch(const RowMajorMatrixXd& joint_angles_batch,
                                                                 DynamicsWorkspace& ws) const {
  return MapRows(joint_angles_batch, joint_count(), [&](const Eigen::VectorXd& q) { return GetJacobianMatrix(q, ws); });
}

std::vector<RowMajorMatrixXd> Dynamics::GetTransformationMatricesBatch(const RowMajorMatrixXd& joint_angles_batch,
                                                                       DynamicsWorkspace& ws) const {
  return MapRows(joint_angles_batch, joint_count(),
                 [&](const Eigen::VectorXd& q) { return GetTransformationMatrix(q, ws); });
}

// GetRotationMatrix goes through the full transform, so asking for this batch and the
// transformation batch computes the frame placements twice.
std::vector<RowMajorMatrixXd> Dynamics::GetRotationMatricesBatch(const RowMajorMatrixXd& joint_angles_batch,
                                                                 DynamicsWorkspace& ws) const {
  return MapRows(joint_angles_batch, joint_count(), [&](const Eigen::VectorXd& q) { return GetRotationMatrix(q, ws); });
}

std::vector<RowMajorMatrixXd> Dynamics::GetMassMatricesBatch(const RowMajorMatrixXd& joint_angles_batch,
                                                             DynamicsWorkspace& ws) const {
  return MapRows(joint_angles_batch, joint_count(), [&](const Eigen::VectorXd& q) { return GetMassMatrix(q, ws); });
}

}  // namespace vantrel::util
