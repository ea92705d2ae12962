#pragma once

// Every call into pinocchio's algorithms, behind signatures that do not
// mention pinocchio: one translation unit instantiates them, so the rest of
// the library compiles without pinocchio's algorithm headers. Each works on
// the model the workspace was made for; callers have checked the workspace
// against the queried model. Joint vectors are validated on conversion.

#include <Eigen/Core>
#include <cstddef>

#include "vantrel/util/dynamics.h"

namespace vantrel::util::detail {

/// Validates the public joint vector `q` and writes it into the workspace's
/// configuration buffer: the value itself for a one-entry joint,
/// (cos q, sin q) for a continuous joint.
void ToPinocchioConfiguration(DynamicsWorkspace::Impl& ws, const Eigen::VectorXd& q);

/// Forward kinematics at `q`, then the world placement of every frame.
void ComputeFramePlacements(DynamicsWorkspace::Impl& ws, const Eigen::VectorXd& q);

/// Joint Jacobians at `q`, then the world placement of every frame; a
/// following `FrameJacobian` reads them.
void ComputeJacobiansAndFramePlacements(DynamicsWorkspace::Impl& ws, const Eigen::VectorXd& q);

/// 6 × n Jacobian of `frame` at its origin with world axes, from the last
/// `ComputeJacobiansAndFramePlacements`.
RowMajorMatrixXd FrameJacobian(DynamicsWorkspace::Impl& ws, std::size_t frame);
/// The same into `jacobian`, which keeps its storage from call to call.
void FrameJacobian(DynamicsWorkspace::Impl& ws, std::size_t frame, RowMajorMatrixXd& jacobian);

/// 4 × 4 world transform of `frame` from the last placement computation;
/// fixed-size, so that reading a pose allocates nothing.
Eigen::Matrix4d FrameTransform(const DynamicsWorkspace::Impl& ws, std::size_t frame);

/// World position of pinocchio joint `joint_id`'s origin from the last
/// placement computation.
Eigen::Vector3d JointOrigin(const DynamicsWorkspace::Impl& ws, std::size_t joint_id);

/// Generalised gravity forces at `q` under the gravity acceleration
/// `g_world` (m/s², world frame), on the workspace's private model copy.
Eigen::VectorXd GravityForces(DynamicsWorkspace::Impl& ws, const Eigen::VectorXd& q, const Eigen::Vector3d& g_world);

/// The exactly symmetric joint-space mass matrix at `q`.
RowMajorMatrixXd MassMatrix(DynamicsWorkspace::Impl& ws, const Eigen::VectorXd& q);

/// The rotation vector of `rotation` (SO(3) logarithm), rad.
Eigen::Vector3d RotationLog(const Eigen::Matrix3d& rotation);

}  // namespace vantrel::util::detail
