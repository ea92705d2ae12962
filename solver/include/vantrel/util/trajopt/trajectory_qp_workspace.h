#pragma once

#include <memory>

namespace vantrel::util::trajopt {

/// Caller-owned scratch of `PlanTrajectoryQp`: one cached conic solver and
/// the counts of plans that reused it (hits) or had to build it (misses).
///
/// Plans of one shape (same N, n, present boundary values and boxes, non-zero
/// weights and cost sparsity) through one workspace build the solver once and
/// afterwards only replace its numbers. Used by one thread at a time; give
/// each thread its own. Move-only: a moved-from workspace owns nothing and is
/// refused by the planner until another workspace is moved into it.
class TrajectoryQpWorkspace {
 public:
  /// An empty solver cache and zero counts.
  TrajectoryQpWorkspace();
  /// Frees the cached solver.
  ~TrajectoryQpWorkspace();

  TrajectoryQpWorkspace(TrajectoryQpWorkspace&&) noexcept;
  /// Takes the other workspace's solver and counts and frees the ones held
  /// before; assigning a workspace to itself changes nothing.
  TrajectoryQpWorkspace& operator=(TrajectoryQpWorkspace&&) noexcept;
  TrajectoryQpWorkspace(const TrajectoryQpWorkspace&) = delete;
  TrajectoryQpWorkspace& operator=(const TrajectoryQpWorkspace&) = delete;

  struct Impl;

 private:
  friend struct TrajectoryQpWorkspaceAccess;  // the planner reaches the cache and counts
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::util::trajopt
