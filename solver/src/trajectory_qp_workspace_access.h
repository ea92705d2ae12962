#pragma once

#include "vantrel/native/solver/counted_solver_cache.h"
#include "vantrel/util/trajopt/trajectory_qp_workspace.h"

namespace vantrel::util::trajopt {

struct TrajectoryQpWorkspace::Impl : native::solver::CountedSolverCache {};

/// The planner's way into a workspace. Returns null for a moved-from one.
struct TrajectoryQpWorkspaceAccess {
  static TrajectoryQpWorkspace::Impl* Get(TrajectoryQpWorkspace& workspace) { return workspace.impl_.get(); }
};

}  // namespace vantrel::util::trajopt
