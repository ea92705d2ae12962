/*
 * Guards the entry to the joint-space computations by throwing InvalidArgumentError for angles of
 * the wrong shape or with NaN or infinite values. Both checks test the shape first, so an input
 * wrong in both ways is reported by its shape.
 */
#include "joint_angle_checks.h"

#include <string>

#include "vantrel/native/error_types.h"

namespace vantrel::util::detail {

void ValidateJointAngles(const Eigen::VectorXd& q, std::size_t joint_count, const char* name) {
  if (static_cast<std::size_t>(q.size()) != joint_count) {
    // The wording states both shapes already: nothing follows it.
    throw native::InvalidArgumentError(
        "Expected " + std::to_string(joint_count) + " joint angles, received shape (" + std::to_string(q.size()) + ",)",
        name);
  }
  if (!q.allFinite()) {
    throw native::InvalidArgumentError("joint angles must contain only finite values", name);
  }
}

// Only the column count is fixed: a batch with no rows passes when its columns match, since
// allFinite holds for an empty matrix.
void ValidateJointAngleBatch(const RowMajorMatrixXd& batch, std::size_t joint_count) {
  if (static_cast<std::size_t>(batch.cols()) != joint_count) {
    throw native::InvalidArgumentError("Expected joint angle batch shape (num_samples, " +
                                           std::to_string(joint_count) + "), received shape (" +
                                           std::to_string(batch.rows()) + ", " + std::to_string(batch.cols()) + ")",
                                       "joint_angles_batch");
  }
  if (!batch.allFinite()) {
    throw native::InvalidArgumentError("joint angle batch must contain only finite values", "joint_angles_batch");
  }
}

}  // namespace vantrel::util::detail
