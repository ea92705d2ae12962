#pragma once

#include <cstdint>

#include "vantrel/native/solver/solver_cache.h"
#include "vantrel/util/trajopt/trajectory_qp_workspace.h"

namespace vantrel::util::trajopt {

struct TrajectoryQpWorkspace::Impl {
  native::solver::SolverCache cache;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

/// The planner's way into a workspace. Returns null for a moved-from one.
struct TrajectoryQpWorkspaceAccess {
  static TrajectoryQpWorkspace::Impl* Get(TrajectoryQpWorkspace& workspace) { return workspace.impl_.get(); }
};

}  // namespace vantrel::util::trajopt
