// Damped least-squares inverse kinematics on the frame Jacobian.

#include <Eigen/Cholesky>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "joint_angle_checks.h"
#include "rigid_body_algorithms.h"
#include "vantrel/native/error_types.h"
#include "vantrel/util/dynamics.h"

namespace vantrel::util {
namespace {

using Matrix6d = Eigen::Matrix<double, 6, 6>;
using Vector6d = Eigen::Matrix<double, 6, 1>;

// The quaternion is normalised here, so its scale does not matter: (0, 0, 2, 0) becomes z = 1 and
// gives diag(−1, −1, 1), a half turn about z.
Eigen::Matrix3d QuaternionToRotation(const Eigen::Vector4d& quaternion_xyzw) {
  if (!quaternion_xyzw.allFinite()) {
    throw native::InvalidArgumentError("target quaternion must be a finite four-vector", "target_pose");
  }
  const double norm = std::sqrt(quaternion_xyzw.squaredNorm());
  // Finite components can still have a squared norm that overflows to infinity or underflows to
  // zero, and dividing by either would give no rotation.
  if (!(norm > 0.0) || !std::isfinite(norm)) {
    throw native::InvalidArgumentError("target quaternion must have nonzero finite norm", "target_pose");
  }
  const Eigen::Vector4d unit = quaternion_xyzw / norm;
  const double x = unit[0];
  const double y = unit[1];
  const double z = unit[2];
  const double w = unit[3];
  Eigen::Matrix3d rotation;
  rotation << 1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z), 2.0 * (x * z + w * y),  //
      2.0 * (x * y + w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x),          //
      2.0 * (x * z - w * y), 2.0 * (y * z + w * x), 1.0 - 2.0 * (x * x + y * y);
  return rotation;
}

// Both parts point from the reached pose to the target, so a step that follows the error reduces
// it.
struct PoseError {
  Eigen::Vector3d position;  // m, world frame
  Eigen::Vector3d rotation;  // rad, world axes
};

// The error of `frame` as the last placement computation left it.
PoseError PlacedPoseError(const DynamicsWorkspace::Impl& ws, std::size_t frame, const Eigen::Vector3d& target_position,
                          const Eigen::Matrix3d& target_rotation) {
  const Eigen::Matrix4d reached = detail::FrameTransform(ws, frame);
  // The reached rotation's transpose multiplies on the right, leaving the difference expressed in
  // world axes, to match the position part.
  return {target_position - reached.block<3, 1>(0, 3),
          detail::RotationLog(target_rotation * reached.topLeftCorner<3, 3>().transpose())};
}

// Pseudo-inverse step through a thin SVD, dropping singular values at the
// level of rounding noise relative to the largest.
Eigen::VectorXd PseudoInverseStep(const RowMajorMatrixXd& jacobian, const Vector6d& error) {
  const Eigen::MatrixXd J = jacobian;
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(J, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd& sigma = svd.singularValues();
  const double largest = sigma.size() > 0 ? sigma[0] : 0.0;
  // With 7 joints and a largest singular value of 2 the cutoff is about 3.1e-15. A Jacobian of
  // zeros gives a cutoff of 0 that no value exceeds, so the step is zero and nothing is divided by
  // zero.
  const double threshold =
      static_cast<double>(std::max<Eigen::Index>(6, J.cols())) * std::numeric_limits<double>::epsilon() * largest;
  Eigen::VectorXd sigma_inverse = Eigen::VectorXd::Zero(sigma.size());
  for (Eigen::Index i = 0; i < sigma.size(); ++i) {
    if (sigma[i] > threshold) sigma_inverse[i] = 1.0 / sigma[i];
  }
  return svd.matrixV() * sigma_inverse.asDiagonal() * svd.matrixU().transpose() * error;
}

// Solving the 6 × 6 system J·Jᵀ + λ²I rather than the n × n one keeps the
// cost of a step independent of the joint count.
Eigen::VectorXd DampedStep(const RowMajorMatrixXd& jacobian, const Vector6d& error, double damping) {
  // Damping must be above zero here, which the caller's choice ensures: λ² keeps the system
  // positive definite where the Jacobian loses rank. A direction with singular value σ gets the
  // gain σ / (σ² + λ²), so σ = λ = 0.1 gives 5 where the plain inverse gives 10.
  const Matrix6d system = jacobian * jacobian.transpose() + damping * damping * Matrix6d::Identity();
  const Vector6d y = system.ldlt().solve(error);
  return jacobian.transpose() * y;
}

}  // namespace

// Repeats place, measure, step and clamp until the error falls below tol or max_iters is reached.
// Running out is not an exception: the last angles come back with their remaining error in the
// report.
std::pair<Eigen::VectorXd, InverseKinematicsReport> Dynamics::GetInverseKinematics(
    const Eigen::VectorXd& target_pose, const Eigen::VectorXd& initial_angles, DynamicsWorkspace& ws,
    const std::optional<std::pair<Eigen::VectorXd, Eigen::VectorXd>>& joint_limits, std::size_t max_iters, double tol,
    double step_limit, double damping, const std::optional<std::string>& link_name) const {
  const std::size_t n = joint_count();
  if (target_pose.size() != 7 || !target_pose.allFinite()) {
    throw native::InvalidArgumentError("Target position must be a finite shape (7,) vector", "target_pose");
  }
  detail::ValidateJointAngles(initial_angles, n, "initial_angles");
  // Zero is legal for each setting and has its own effect: a zero tol can never be met, a zero
  // step_limit holds q where it is apart from the clamp, and zero damping selects the
  // pseudo-inverse.
  for (const double setting : {tol, step_limit, damping}) {
    if (!std::isfinite(setting) || setting < 0.0) {
      throw native::InvalidArgumentError("IK tolerance, step_limit, and damping must be finite and nonnegative",
                                         "inverse_kinematics");
    }
  }
  const Eigen::Vector3d target_position = target_pose.head<3>();
  const Eigen::Matrix3d target_rotation = QuaternionToRotation(target_pose.tail<4>());
  const std::size_t frame = model_->ResolveLinkFrame(link_name);

  Eigen::VectorXd lower = model_->lower_joint_limits();
  Eigen::VectorXd upper = model_->upper_joint_limits();
  // The caller's pair replaces both of the model's vectors, not single joints. The check below
  // covers either source, so infinite model limits are refused too, while equal bounds pass and
  // pin a joint.
  if (joint_limits) std::tie(lower, upper) = *joint_limits;
  const auto expected = static_cast<Eigen::Index>(n);
  if (lower.size() != expected || upper.size() != expected || !lower.allFinite() || !upper.allFinite() ||
      (lower.array() > upper.array()).any()) {
    throw native::InvalidArgumentError("joint_limits must provide one finite ordered (lower, upper) pair per public joint",
                                       "joint_limits");
  }
  DynamicsWorkspace::Impl& scratch = ws.CheckedImpl(*model_);

  Eigen::VectorXd q = initial_angles;
  RowMajorMatrixXd jacobian;
  InverseKinematicsReport report;
  // Stands for a loop that runs out; convergence overwrites it with the number of steps taken, 0
  // if the start already fits.
  report.num_iterations = max_iters;
  for (std::size_t iteration = 0; iteration < max_iters; ++iteration) {
    // One kinematics pass serves the error and the step: the Jacobian pass
    // places the joints exactly as forward kinematics does.
    detail::ComputeJacobiansAndFramePlacements(scratch, q);
    const PoseError pose_error = PlacedPoseError(scratch, frame, target_position, target_rotation);
    Vector6d error;
    error << pose_error.position, pose_error.rotation;
    // Metres and radians share one norm: 0.003 m and 0.004 rad together count as 0.005.
    if (tol > error.norm()) {
      report.converged = true;
      report.num_iterations = iteration;
      break;
    }
    // Relies on the joint Jacobians computed above for this same q, so q must not change before
    // this call.
    detail::FrameJacobian(scratch, frame, jacobian);
    Eigen::VectorXd step = damping > 0.0 ? DampedStep(jacobian, error, damping) : PseudoInverseStep(jacobian, error);
    const double step_norm = step.norm();
    // Scaling the whole vector keeps its direction: a step of norm 0.5 under a limit of 0.1 has
    // every joint's part multiplied by 0.2.
    if (step_norm > step_limit) step *= step_limit / step_norm;
    q = (q + step).cwiseMax(lower).cwiseMin(upper);
  }

  // The loop may have moved q after its last placement, or not run at all, so the frames are
  // placed again to make the reported errors belong to the returned angles.
  detail::ComputeFramePlacements(scratch, q);
  const PoseError final_error = PlacedPoseError(scratch, frame, target_position, target_rotation);
  report.position_error = final_error.position;
  report.rotation_error = final_error.rotation;
  report.position_error_mag = final_error.position.norm();
  report.rotation_error_mag = final_error.rotation.norm();
  return {std::move(q), std::move(report)};
}

}  // namespace vantrel::util
