/*
 * Runs pinocchio's kinematics and dynamics for one joint vector on the buffers of a workspace.
 * Each computation converts the joint vector first and leaves its results in `ws.data`, from which
 * the frame and joint readers take them without checking which pose they belong to. A reader must
 * therefore follow the matching computation, before another pose overwrites it. Gravity has its
 * own model and data, so it leaves those results alone, but it does overwrite the shared
 * configuration.
 */
#include "rigid_body_algorithms.h"

#include <cmath>

#include <pinocchio/algorithm/crba.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/algorithm/rnea.hpp>
#include <pinocchio/spatial/explog.hpp>

#include "dynamics_workspace_impl.h"
#include "joint_angle_checks.h"

namespace vantrel::util::detail {

void ToPinocchioConfiguration(DynamicsWorkspace::Impl& ws, const Eigen::VectorXd& q) {
  const DynamicsModel::Impl& model = *ws.model;
  ValidateJointAngles(q, model.public_joints.size());
  // nq exceeds the number of joints when some are continuous, as each of those takes two entries:
  // six joints with two continuous ones need 8.
  ws.configuration.setZero(model.model.nq);
  WritePinocchioConfiguration(model, q, ws.configuration);
}

void ComputeFramePlacements(DynamicsWorkspace::Impl& ws, const Eigen::VectorXd& q) {
  ToPinocchioConfiguration(ws, q);
  pinocchio::forwardKinematics(ws.model->model, ws.data, ws.configuration);
  pinocchio::updateFramePlacements(ws.model->model, ws.data);
}

void ComputeJacobiansAndFramePlacements(DynamicsWorkspace::Impl& ws, const Eigen::VectorXd& q) {
  ToPinocchioConfiguration(ws, q);
  // Also runs forward kinematics, which the frame placements need.
  pinocchio::computeJointJacobians(ws.model->model, ws.data, ws.configuration);
  // The Jacobian pass places the joints only; the frames fixed to them need this extra step.
  pinocchio::updateFramePlacements(ws.model->model, ws.data);
}

void FrameJacobian(DynamicsWorkspace::Impl& ws, std::size_t frame, RowMajorMatrixXd& jacobian) {
  // pinocchio writes only the columns of the joints that move the frame.
  jacobian.setZero(6, ws.model->model.nv);
  pinocchio::getFrameJacobian(ws.model->model, ws.data, static_cast<pinocchio::FrameIndex>(frame),
                              pinocchio::LOCAL_WORLD_ALIGNED, jacobian);
}

// Allocates a new matrix on every call; repeated queries can reuse one through the overload above.
RowMajorMatrixXd FrameJacobian(DynamicsWorkspace::Impl& ws, std::size_t frame) {
  RowMajorMatrixXd jacobian;
  FrameJacobian(ws, frame, jacobian);
  return jacobian;
}

Eigen::Matrix4d FrameTransform(const DynamicsWorkspace::Impl& ws, std::size_t frame) {
  return ws.data.oMf[frame].toHomogeneousMatrix();
}

Eigen::Vector3d JointOrigin(const DynamicsWorkspace::Impl& ws, std::size_t joint_id) {
  return ws.data.oMi[joint_id].translation();
}

Eigen::VectorXd GravityForces(DynamicsWorkspace::Impl& ws, const Eigen::VectorXd& q, const Eigen::Vector3d& g_world) {
  ToPinocchioConfiguration(ws, q);
  // pinocchio returns the torques that balance its model's gravity; setting
  // that gravity to −g_world turns them into the forces g_world exerts.
  ws.gravity_model.gravity.linear(-g_world);
  // Set anew on every call, so no earlier `g_world` carries over. With g_world = (0, 0, −9.81) the
  // model's gravity becomes (0, 0, 9.81), and the balancing torques come out as the pull of the
  // real one.
  ws.gravity_model.gravity.angular().setZero();
  return pinocchio::computeGeneralizedGravity(ws.gravity_model, ws.gravity_data, ws.configuration);
}

RowMajorMatrixXd MassMatrix(DynamicsWorkspace::Impl& ws, const Eigen::VectorXd& q) {
  ToPinocchioConfiguration(ws, q);
  // The composite rigid-body algorithm fills the upper triangle only.
  pinocchio::crba(ws.model->model, ws.data, ws.configuration, pinocchio::Convention::LOCAL);
  Eigen::MatrixXd& mass = ws.data.M;
  // Reads only the strict upper triangle and writes only the strict lower one, so the transpose
  // needs no temporary, and mirrored entries are equal to the last bit.
  mass.triangularView<Eigen::StrictlyLower>() = mass.transpose();
  return mass;
}

// The vector's direction is the rotation axis and its length the angle, at most π: a quarter turn
// about z gives (0, 0, π/2).
Eigen::Vector3d RotationLog(const Eigen::Matrix3d& rotation) { return pinocchio::log3(rotation); }

}  // namespace vantrel::util::detail
