#pragma once

#include <Eigen/Core>
#include <cstddef>

#include "vantrel/util/dynamics.h"

namespace vantrel::util::detail {

/// Refuses a joint vector that does not hold exactly `joint_count` finite
/// values (field "joint_angles").
void ValidateJointAngles(const Eigen::VectorXd& q, std::size_t joint_count);

/// Refuses a batch whose column count is not `joint_count` or that holds a
/// non-finite value (field "joint_angles_batch").
void ValidateJointAngleBatch(const RowMajorMatrixXd& batch, std::size_t joint_count);

}  // namespace vantrel::util::detail
