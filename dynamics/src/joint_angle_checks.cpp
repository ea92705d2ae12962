#include "joint_angle_checks.h"

#include <string>

#include "vantrel/native/error_types.h"

namespace vantrel::util::detail {

void ValidateJointAngles(const Eigen::VectorXd& q, std::size_t joint_count, const char* name) {
  if (static_cast<std::size_t>(q.size()) != joint_count) {
    throw native::InvalidArgumentError(std::string(name) + " must have shape (" + std::to_string(joint_count) +
                                           ",); got (" + std::to_string(q.size()) + ",)",
                                       name);
  }
  if (!q.allFinite()) {
    throw native::InvalidArgumentError("joint angles must contain only finite values", name);
  }
}

void ValidateJointAngleBatch(const RowMajorMatrixXd& batch, std::size_t joint_count) {
  if (static_cast<std::size_t>(batch.cols()) != joint_count) {
    throw native::InvalidArgumentError("joint_angles_batch must have shape (N, " + std::to_string(joint_count) +
                                           "); got (" + std::to_string(batch.rows()) + ", " +
                                           std::to_string(batch.cols()) + ")",
                                       "joint_angles_batch");
  }
  if (!batch.allFinite()) {
    throw native::InvalidArgumentError("joint angle batch must contain only finite values", "joint_angles_batch");
  }
}

}  // namespace vantrel::util::detail
