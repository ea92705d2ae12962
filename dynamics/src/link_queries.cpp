// Per-link and per-joint answers for one joint vector.

#include <string>
#include <vector>

#include "dynamics_model_impl.h"
#include "rigid_body_algorithms.h"
#include "vantrel/util/dynamics.h"

namespace vantrel::util {

// One forward pass places every frame; the loop then only reads the placements out of the
// workspace, in the order of `link_frames`.
std::vector<RowMajorMatrixXd> Dynamics::GetLinkTransforms(const Eigen::VectorXd& q, DynamicsWorkspace& ws) const {
  DynamicsWorkspace::Impl& scratch = ws.CheckedImpl(*model_);
  detail::ComputeFramePlacements(scratch, q);
  std::vector<RowMajorMatrixXd> transforms;
  transforms.reserve(model_->impl_->link_frames.size());
  for (const std::size_t frame : model_->impl_->link_frames) transforms.push_back(detail::FrameTransform(scratch, frame));
  return transforms;
}

// Names and transforms are matched by index alone, so `link_names()` must keep the same order as
// `link_frames`.
std::vector<std::pair<std::string, RowMajorMatrixXd>> Dynamics::GetLinkTransformEntries(const Eigen::VectorXd& q,
                                                                                        DynamicsWorkspace& ws) const {
  std::vector<RowMajorMatrixXd> transforms = GetLinkTransforms(q, ws);
  const std::vector<std::string>& names = link_names();
  std::vector<std::pair<std::string, RowMajorMatrixXd>> entries;
  entries.reserve(transforms.size());
  // Moving hands over each matrix's storage instead of copying its entries; `transforms` is not
  // read again afterwards.
  for (std::size_t i = 0; i < transforms.size(); ++i) entries.emplace_back(names[i], std::move(transforms[i]));
  return entries;
}

std::vector<Eigen::VectorXd> Dynamics::GetPositionVectors(DynamicsWorkspace& ws,
                                                          const std::optional<Eigen::VectorXd>& q) const {
  // All zeros puts a continuous joint at angle 0, like any other joint.
  const Eigen::VectorXd joint_angles = q ? *q : Eigen::VectorXd::Zero(static_cast<Eigen::Index>(joint_count()));
  // The default vector takes the same path as a given one, including the validation inside
  // `ComputeFramePlacements`.
  DynamicsWorkspace::Impl& scratch = ws.CheckedImpl(*model_);
  detail::ComputeFramePlacements(scratch, joint_angles);
  std::vector<Eigen::VectorXd> origins;
  origins.reserve(joint_count());
  for (const PublicJoint& joint : model_->impl_->public_joints) {
    // `joint_id` translates the public joint's position in the list into pinocchio's own
    // numbering, where index 0 is the fixed universe.
    origins.emplace_back(detail::JointOrigin(scratch, joint.joint_id));
  }
  return origins;
}

std::vector<Eigen::VectorXd> Dynamics::GetJointAxes(const Eigen::VectorXd& q, DynamicsWorkspace& ws) const {
  const RowMajorMatrixXd jacobian = GetJacobianMatrix(q, ws);
  std::vector<Eigen::VectorXd> axes;
  axes.reserve(joint_count());
  for (std::size_t j = 0; j < joint_count(); ++j) {
    const Eigen::Index column = static_cast<Eigen::Index>(j);
    // A Jacobian column holds the linear velocity per unit joint rate in rows 0 to 2 and the
    // angular in rows 3 to 5. A prismatic joint's axis is its linear part, since it turns nothing;
    // a revolute joint's is its angular part, which does not depend on the point the Jacobian is
    // taken at.
    const Eigen::Index first_row = model_->impl_->public_joints[j].is_prismatic ? 0 : 3;
    axes.emplace_back(jacobian.block(first_row, column, 3, 1));
  }
  return axes;
}

}  // namespace vantrel::util
