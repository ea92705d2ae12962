#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/native/row_major_matrix.h"
#include "vantrel/util/dynamics_model.h"
#include "vantrel/util/dynamics_workspace.h"
#include "vantrel/util/inverse_kinematics_report.h"

namespace vantrel::util {

/// Dense double matrix in row-major storage: transforms, rotations,
/// Jacobians, mass matrices and joint-angle batches (samples in rows).
using RowMajorMatrixXd = native::RowMajorMatrixXd;

/// Kinematics and dynamics of a robot loaded from URDF: forward kinematics,
/// world transforms of links, frame Jacobians, gravity torques, the
/// joint-space mass matrix, their batch forms and damped least-squares
/// inverse kinematics, all computed by pinocchio.
///
/// Conventions of every query:
/// - `q` is a joint vector: one value per public joint, in the model's order
///   (rad for revolute, m for prismatic joints), all finite.
/// - Poses are in the world frame, the frame of the URDF root link (fixed);
///   quaternions are ordered x, y, z, w. A 4 × 4 transform is [R t; 0 0 0 1]
///   with the frame's axes as the columns of R and its origin t in m.
/// - An optional `link_name` selects a link; without it the TCP is used.
/// - `ws` is the caller's workspace; it must have been made for this model.
///   Queries are const: any number of threads may query one `Dynamics` (or
///   copies sharing its model) at once, each with its own workspace.
/// - Results are fresh; nothing is stored in the façade.
///
/// Errors common to the queries (checked before any computation):
/// - native::InvalidArgumentError "DynamicsWorkspace belongs to a different
///   DynamicsModel" (field "workspace");
/// - native::InvalidArgumentError "Expected <n> joint angles, received
///   shape (<m>,)" or "joint angles must contain only finite values" (field
///   "joint_angles"; "initial_angles" for the construction's and the
///   inverse kinematics' seed);
/// - native::Error code NotFound (field "link_name") for an unknown link.
///
/// The façade is copyable and movable; copies share the immutable model.
class Dynamics {
 public:
  /// Loads the robot; see `DynamicsModel` for the arguments and every error.
  Dynamics(std::string urdf_path, std::optional<Eigen::VectorXd> initial_angles = std::nullopt,
           double tcp_payload = 0.0, const Eigen::Vector3d& tcp_payload_com = Eigen::Vector3d::Zero(),
           const JointSelection& selection = {});

  /// Wraps an already loaded model.
  ///
  /// @throws native::InvalidArgumentError "Dynamics requires a non-null model"
  ///         (field "model") for a null pointer or a moved-from model.
  explicit Dynamics(std::shared_ptr<const DynamicsModel> model);

  /// The shared model; callers make their workspaces from it.
  const DynamicsModel& model() const { return *model_; }
  std::size_t joint_count() const { return model_->joint_count(); }
  const std::vector<std::string>& joint_names() const { return model_->joint_names(); }
  const std::vector<std::string>& link_names() const { return model_->link_names(); }
  /// Copies of the (lower, upper) public joint limits.
  std::pair<Eigen::VectorXd, Eigen::VectorXd> joint_limits() const;

  /// Kept for the Python interface: the model is complete after construction.
  void ComputeParams() const {}
  void InitializeModel() const {}

  // --- Single configurations ------------------------------------------------

  /// TCP position (3 entries, m) and orientation as a unit quaternion
  /// (x, y, z, w). The quaternion's sign is not made canonical.
  std::pair<Eigen::VectorXd, Eigen::VectorXd> GetForwardKinematics(const Eigen::VectorXd& q,
                                                                   DynamicsWorkspace& ws) const;

  /// 4 × 4 world transform of the link (the TCP without a name). A bad joint
  /// vector is reported before an unknown link.
  RowMajorMatrixXd GetTransformationMatrix(const Eigen::VectorXd& q, DynamicsWorkspace& ws,
                                           const std::optional<std::string>& link_name = std::nullopt) const;

  /// 3 × 3 world rotation of the TCP.
  RowMajorMatrixXd GetRotationMatrix(const Eigen::VectorXd& q, DynamicsWorkspace& ws) const;

  /// 4 × 4 world transform of the child link of public joint `index`; the
  /// last index gives the TCP instead.
  ///
  /// @throws native::Error code IndexOutOfRange (field "index") for an index
  ///         at or past `joint_count()`, before any other check.
  RowMajorMatrixXd GetIndividualTransformationMatrix(std::size_t index, const Eigen::VectorXd& q,
                                                     DynamicsWorkspace& ws) const;

  /// The 3 × 3 rotation block of `GetIndividualTransformationMatrix`.
  RowMajorMatrixXd GetIndividualRotationMatrix(std::size_t index, const Eigen::VectorXd& q,
                                               DynamicsWorkspace& ws) const;

  /// 6 × n frame Jacobian of the link (the TCP without a name), at the link's
  /// origin with world axes: rows 0–2 linear velocity (m per rad or per m),
  /// rows 3–5 angular velocity (rad per rad or per m); column j is public
  /// joint j.
  RowMajorMatrixXd GetJacobianMatrix(const Eigen::VectorXd& q, DynamicsWorkspace& ws,
                                     const std::optional<std::string>& link_name = std::nullopt) const;

  /// The generalised force (N·m or N per joint) that gravity `g_world` (m/s²,
  /// world frame) exerts on each joint: the negative of the torques that
  /// hold the robot still. With g_world = (0, 0, −9.81) a joint that gravity
  /// pulls in its positive direction gets a positive entry.
  ///
  /// @throws native::InvalidArgumentError "gravity vector must be a finite
  ///         shape (3,) vector" (field "g_world"), before the workspace check.
  Eigen::VectorXd GetGravityTorque(const Eigen::VectorXd& q, DynamicsWorkspace& ws,
                                   const Eigen::Vector3d& g_world) const;

  /// n × n joint-space mass matrix, exactly symmetric.
  RowMajorMatrixXd GetMassMatrix(const Eigen::VectorXd& q, DynamicsWorkspace& ws) const;

  // --- Inverse kinematics ---------------------------------------------------

  /// Damped, step-limited Newton iteration that places the link (the TCP
  /// without a name) at `target_pose` = (x, y, z, qx, qy, qz, qw), position in
  /// m, quaternion of any nonzero norm. Each iteration measures the pose
  /// error e = (p_t − p, log(R_t·Rᵀ)) in world axes, stops when ‖e‖ < `tol`,
  /// else steps dq = Jᵀ(J·Jᵀ + damping²·I)⁻¹e (the pseudo-inverse when
  /// `damping` is 0), shortened to norm `step_limit`, and clamps q into the
  /// limits. The seed is not clamped.
  ///
  /// @param joint_limits (lower, upper) per public joint; the model's limits
  ///                     when absent.
  /// @return the final joint vector and its report; not converging is
  ///         reported (`converged` false), not thrown.
  /// @throws native::InvalidArgumentError with field "target_pose" (not 7
  ///         finite values, or a zero quaternion), "joint_angles" (seed),
  ///         "inverse_kinematics" (`tol`, `step_limit` or `damping` negative
  ///         or not finite), "joint_limits" (not n finite ordered pairs),
  ///         "workspace"; native::Error NotFound for an unknown link.
  std::pair<Eigen::VectorXd, InverseKinematicsReport> GetInverseKinematics(
      const Eigen::VectorXd& target_pose, const Eigen::VectorXd& initial_angles, DynamicsWorkspace& ws,
      const std::optional<std::pair<Eigen::VectorXd, Eigen::VectorXd>>& joint_limits = std::nullopt,
      std::size_t max_iters = 200, double tol = 1e-8, double step_limit = 0.1, double damping = 0.001,
      const std::optional<std::string>& link_name = std::nullopt) const;

  // --- Batches: one joint vector per row, evaluated in order ----------------
  //
  // Each batch is checked whole before its first row is evaluated:
  // native::InvalidArgumentError (field "joint_angles_batch") for a column
  // count other than n ("Expected joint angle batch shape (num_samples, n),
  // received shape (rows, columns)") or a non-finite entry. The single
  // query's own checks (workspace, g_world) run at the first row, so an
  // empty batch returns an empty result without them. A failure discards the
  // partial result.

  /// N × n: row i is `GetGravityTorque` of row i.
  RowMajorMatrixXd GetGravityTorquesBatch(const RowMajorMatrixXd& joint_angles_batch, DynamicsWorkspace& ws,
                                          const Eigen::Vector3d& g_world) const;
  /// N × 3 TCP positions and N × 4 TCP quaternions (x, y, z, w).
  std::pair<RowMajorMatrixXd, RowMajorMatrixXd> GetForwardKinematicsBatch(const RowMajorMatrixXd& joint_angles_batch,
                                                                          DynamicsWorkspace& ws) const;
  /// N TCP Jacobians, 6 × n each.
  std::vector<RowMajorMatrixXd> GetJacobianMatricesBatch(const RowMajorMatrixXd& joint_angles_batch,
                                                         DynamicsWorkspace& ws) const;
  /// N TCP transforms, 4 × 4 each.
  std::vector<RowMajorMatrixXd> GetTransformationMatricesBatch(const RowMajorMatrixXd& joint_angles_batch,
                                                               DynamicsWorkspace& ws) const;
  /// N TCP rotations, 3 × 3 each.
  std::vector<RowMajorMatrixXd> GetRotationMatricesBatch(const RowMajorMatrixXd& joint_angles_batch,
                                                         DynamicsWorkspace& ws) const;
  /// N mass matrices, n × n each.
  std::vector<RowMajorMatrixXd> GetMassMatricesBatch(const RowMajorMatrixXd& joint_angles_batch,
                                                     DynamicsWorkspace& ws) const;

  // --- Per-link and per-joint queries ---------------------------------------

  /// World transform (4 × 4) of every link, in `link_names()` order.
  std::vector<RowMajorMatrixXd> GetLinkTransforms(const Eigen::VectorXd& q, DynamicsWorkspace& ws) const;
  /// (link name, world transform) for every link, in `link_names()` order.
  std::vector<std::pair<std::string, RowMajorMatrixXd>> GetLinkTransformEntries(const Eigen::VectorXd& q,
                                                                                DynamicsWorkspace& ws) const;
  /// World position (m) of each public joint's origin (the joint frame, not
  /// its child link), at `q` or, without it, at the all-zero joint vector.
  /// Note the argument order: workspace first.
  std::vector<Eigen::VectorXd> GetPositionVectors(DynamicsWorkspace& ws,
                                                  const std::optional<Eigen::VectorXd>& q = std::nullopt) const;
  /// World motion axis of each public joint as seen by the TCP: the joint's
  /// column of the TCP Jacobian, linear part for a prismatic joint, angular
  /// part for a revolute one; zero for a joint that does not move the TCP.
  std::vector<Eigen::VectorXd> GetJointAxes(const Eigen::VectorXd& q, DynamicsWorkspace& ws) const;

 private:
  std::shared_ptr<const DynamicsModel> model_;
};

}  // namespace vantrel::util
