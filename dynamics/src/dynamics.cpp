/*
 * Answers kinematics and dynamics queries for one joint vector at a time, against a model held by
 * shared pointer. The queries are const and keep their intermediate results in the workspace the
 * caller passes in, which is checked against the model before use. Pose and Jacobian queries first
 * run a pass that fills the workspace for the given angles, then read a single frame from it;
 * reading before that pass would give the frame of an earlier pose. Gravity and mass queries hand
 * the checked workspace straight to their algorithm.
 */
#include "vantrel/util/dynamics.h"

#include <cmath>
#include <string>
#include <utility>

#include "dynamics_model_impl.h"
#include "rigid_body_algorithms.h"
#include "vantrel/native/error.h"
#include "vantrel/native/error_types.h"

namespace vantrel::util {
namespace {

// Branch on the largest of trace and diagonal so that s stays well away from
// zero. Neither renormalised nor made sign-canonical: w is positive in the
// first branch only.
Eigen::VectorXd RotationToQuaternion(const Eigen::Matrix3d& R) {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double w = 0.0;
  const double trace = R(0, 0) + R(1, 1) + R(2, 2);
  // The trace is 1 + 2 cos(angle), so this branch takes rotations below 120 degrees. Here s equals
  // 4w: the identity has trace 3, giving s = 4 and w = 1.
  if (trace > 0.0) {
    const double s = 2.0 * std::sqrt(trace + 1.0);
    x = (R(2, 1) - R(1, 2)) / s;
    y = (R(0, 2) - R(2, 0)) / s;
    z = (R(1, 0) - R(0, 1)) / s;
    w = s / 4.0;
  } else if (R(0, 0) > R(1, 1) && R(0, 0) > R(2, 2)) {
    // Here s equals 4x. A half turn about x has diagonal 1, -1, -1, so s = 4, x = 1 and w = 0,
    // where dividing by 4w would fail.
    const double s = 2.0 * std::sqrt(1.0 + R(0, 0) - R(1, 1) - R(2, 2));
    x = s / 4.0;
    y = (R(0, 1) + R(1, 0)) / s;
    z = (R(0, 2) + R(2, 0)) / s;
    // This takes the sign of the rotation, as x is held positive: -150 degrees about x gives x =
    // 0.966 and w = -0.259.
    w = (R(2, 1) - R(1, 2)) / s;
  } else if (R(1, 1) > R(2, 2)) {
    const double s = 2.0 * std::sqrt(1.0 + R(1, 1) - R(0, 0) - R(2, 2));
    x = (R(0, 1) + R(1, 0)) / s;
    y = s / 4.0;
    z = (R(1, 2) + R(2, 1)) / s;
    w = (R(0, 2) - R(2, 0)) / s;
  } else {
    const double s = 2.0 * std::sqrt(1.0 + R(2, 2) - R(0, 0) - R(1, 1));
    x = (R(0, 2) + R(2, 0)) / s;
    y = (R(1, 2) + R(2, 1)) / s;
    z = s / 4.0;
    w = (R(1, 0) - R(0, 1)) / s;
  }
  Eigen::VectorXd quaternion(4);
  // Scalar last, unlike the constructor of Eigen's Quaterniond, which takes w first.
  quaternion << x, y, z, w;
  return quaternion;
}

}  // namespace

Dynamics::Dynamics(std::string urdf_path, std::optional<Eigen::VectorXd> initial_angles, double tcp_payload,
                   const Eigen::Vector3d& tcp_payload_com, const JointSelection& selection)
    : model_(std::make_shared<DynamicsModel>(std::move(urdf_path), std::move(initial_angles), tcp_payload,
                                             tcp_payload_com, selection)) {}

// Shares the caller's model instead of loading the URDF again. The second test catches a model
// that has been moved from, whose implementation pointer is null.
Dynamics::Dynamics(std::shared_ptr<const DynamicsModel> model) : model_(std::move(model)) {
  if (!model_ || !model_->impl_) throw native::InvalidArgumentError("Dynamics requires a non-null model", "model");
}

// Returns copies in the order lower, upper, so they stay valid after the model is gone.
std::pair<Eigen::VectorXd, Eigen::VectorXd> Dynamics::joint_limits() const {
  return {model_->lower_joint_limits(), model_->upper_joint_limits()};
}

std::pair<Eigen::VectorXd, Eigen::VectorXd> Dynamics::GetForwardKinematics(const Eigen::VectorXd& q,
                                                                           DynamicsWorkspace& ws) const {
  DynamicsWorkspace::Impl& scratch = ws.CheckedImpl(*model_);
  detail::ComputeFramePlacements(scratch, q);
  const Eigen::Matrix4d tcp = detail::FrameTransform(scratch, model_->impl_->tcp_frame);
  return {tcp.block<3, 1>(0, 3), RotationToQuaternion(tcp.topLeftCorner<3, 3>())};
}

RowMajorMatrixXd Dynamics::GetTransformationMatrix(const Eigen::VectorXd& q, DynamicsWorkspace& ws,
                                                   const std::optional<std::string>& link_name) const {
  DynamicsWorkspace::Impl& scratch = ws.CheckedImpl(*model_);
  detail::ComputeFramePlacements(scratch, q);
  return detail::FrameTransform(scratch, model_->ResolveLinkFrame(link_name));
}

RowMajorMatrixXd Dynamics::GetRotationMatrix(const Eigen::VectorXd& q, DynamicsWorkspace& ws) const {
  return GetTransformationMatrix(q, ws).topLeftCorner(3, 3);
}

// Index i gives the child link of joint i, except that the last index gives the TCP frame. With 6
// joints, indices 0 to 4 are child links and 5 is the TCP, which may be a tool frame beyond the
// last link or on another branch.
RowMajorMatrixXd Dynamics::GetIndividualTransformationMatrix(std::size_t index, const Eigen::VectorXd& q,
                                                             DynamicsWorkspace& ws) const {
  const std::size_t count = model_->joint_count();
  if (index >= count) {
    throw native::Error(native::ErrorCode::IndexOutOfRange,
                        "Joint index " + std::to_string(index) + " out of range for " + std::to_string(count) +
                            " transforms",
                        "index");
  }
  DynamicsWorkspace::Impl& scratch = ws.CheckedImpl(*model_);
  detail::ComputeFramePlacements(scratch, q);
  const std::size_t frame = index + 1 == count ? model_->impl_->tcp_frame : model_->impl_->joint_child_frames[index];
  return detail::FrameTransform(scratch, frame);
}

RowMajorMatrixXd Dynamics::GetIndividualRotationMatrix(std::size_t index, const Eigen::VectorXd& q,
                                                       DynamicsWorkspace& ws) const {
  return GetIndividualTransformationMatrix(index, q, ws).topLeftCorner(3, 3);
}

// Needs the pass that computes joint Jacobians as well as placements; the placement-only pass used
// by the pose queries does not suffice. Without a link name the TCP frame is used, and an unknown
// name throws NotFound.
RowMajorMatrixXd Dynamics::GetJacobianMatrix(const Eigen::VectorXd& q, DynamicsWorkspace& ws,
                                             const std::optional<std::string>& link_name) const {
  DynamicsWorkspace::Impl& scratch = ws.CheckedImpl(*model_);
  detail::ComputeJacobiansAndFramePlacements(scratch, q);
  return detail::FrameJacobian(scratch, model_->ResolveLinkFrame(link_name));
}

Eigen::VectorXd Dynamics::GetGravityTorque(const Eigen::VectorXd& q, DynamicsWorkspace& ws,
                                           const Eigen::Vector3d& g_world) const {
  // Refused before the workspace is touched, since a NaN here would spread into the torques.
  if (!g_world.allFinite()) {
    throw native::InvalidArgumentError("gravity vector must be a finite shape (3,) vector", "g_world");
  }
  return detail::GravityForces(ws.CheckedImpl(*model_), q, g_world);
}

RowMajorMatrixXd Dynamics::GetMassMatrix(const Eigen::VectorXd& q, DynamicsWorkspace& ws) const {
  return detail::MassMatrix(ws.CheckedImpl(*model_), q);
}

}  // namespace vantrel::util
