#pragma once

#include <Eigen/Core>
#include <cstddef>

#include "vantrel/util/dynamics.h"

namespace vantrel::util::detail {

/// Refuses a joint vector `name` that does not hold exactly `joint_count`
/// values ("Expected <n> joint angles, received shape (<m>,)") or holds a
/// non-finite one ("joint angles must contain only finite values"); the
/// field is `name`.
void ValidateJointAngles(const Eigen::VectorXd& q, std::size_t joint_count, const char* name = "joint_angles");

/// Refuses a batch whose column count is not `joint_count` ("Expected joint
/// angle batch shape (num_samples, <n>), received shape (<rows>,
/// <columns>)") or that holds a non-finite value (field
/// "joint_angles_batch").
void ValidateJointAngleBatch(const RowMajorMatrixXd& batch, std::size_t joint_count);

}  // namespace vantrel::util::detail
