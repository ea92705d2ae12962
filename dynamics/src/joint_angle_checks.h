#pragma once

#include <Eigen/Core>
#include <cstddef>

#include "vantrel/util/dynamics.h"

namespace vantrel::util::detail {

/// Refuses a joint vector `name` that does not hold exactly `joint_count`
/// values ("<name> must have shape (<n>,); got (<m>,)") or holds a
/// non-finite one; the field is `name`.
void ValidateJointAngles(const Eigen::VectorXd& q, std::size_t joint_count, const char* name = "joint_angles");

/// Refuses a batch whose column count is not `joint_count` ("joint_angles_batch
/// must have shape (N, <n>); got (<rows>, <columns>)") or that holds a
/// non-finite value (field "joint_angles_batch").
void ValidateJointAngleBatch(const RowMajorMatrixXd& batch, std::size_t joint_count);

}  // namespace vantrel::util::detail
