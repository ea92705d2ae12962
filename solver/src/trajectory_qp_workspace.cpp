/*
 * Defines the workspace's special members where Impl is a complete type, which unique_ptr needs to
 * destroy it; a moved-from workspace holds a null impl_ until assigned again.
 */
#include "vantrel/util/trajopt/trajectory_qp_workspace.h"

#include "trajectory_qp_workspace_access.h"

namespace vantrel::util::trajopt {

TrajectoryQpWorkspace::TrajectoryQpWorkspace() : impl_(std::make_unique<Impl>()) {}
TrajectoryQpWorkspace::~TrajectoryQpWorkspace() = default;
TrajectoryQpWorkspace::TrajectoryQpWorkspace(TrajectoryQpWorkspace&&) noexcept = default;

TrajectoryQpWorkspace& TrajectoryQpWorkspace::operator=(TrajectoryQpWorkspace&& other) noexcept {
  if (this != &other) impl_ = std::move(other.impl_);
  return *this;
}

}  // namespace vantrel::util::trajopt
