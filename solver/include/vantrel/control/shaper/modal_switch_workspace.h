#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <memory>
#include <vector>

#include "vantrel/native/solver/cone.h"
#include "vantrel/native/solver/counted_solver_cache.h"
#include "vantrel/native/solver/result.h"
#include "vantrel/native/solver/settings.h"
#include "vantrel/native/solver/sparse_matrix.h"

namespace vantrel::control::shaper {

/// Keeps one conic solver alive between modal switch solves, with a count of
/// the solves that reused it (hits) and of those that had to build a new one
/// (misses).
///
/// Successive switch problems of the same structure (as when the residual
/// switch planner evaluates one candidate after another) then only push new
/// numbers into the existing solver instead of building and factorising a
/// new one. The counters only grow.
///
/// Move-only; a moved-from workspace holds nothing until another workspace
/// is move-assigned to it, and refuses to be used meanwhile. Not
/// synchronised: one thread uses a workspace at a time, so each worker
/// thread keeps its own.
class ModalSwitchWorkspace {
 public:
  /// An empty solver cache and both counters at zero.
  ModalSwitchWorkspace();
  /// Releases the cached solver, if any.
  ~ModalSwitchWorkspace();

  /// Takes over the cache and counters; `other` is left moved-from.
  ModalSwitchWorkspace(ModalSwitchWorkspace&& other) noexcept;
  /// Takes over `other`'s cache and counters and releases the ones held
  /// before. Assigning a workspace to itself keeps it intact.
  ModalSwitchWorkspace& operator=(ModalSwitchWorkspace&& other) noexcept;
  ModalSwitchWorkspace(const ModalSwitchWorkspace&) = delete;
  ModalSwitchWorkspace& operator=(const ModalSwitchWorkspace&) = delete;

  /// True unless the workspace was moved from.
  bool holds_cache() const noexcept { return impl_ != nullptr; }

  struct Impl;

 private:
  friend struct ModalSwitchWorkspaceAccess;
  std::unique_ptr<Impl> impl_;
};

/// The operations of the modal switch solve that reach into a workspace.
///
/// Each throws std::invalid_argument "workspace was moved from and holds no
/// solver cache" when given a moved-from workspace.
struct ModalSwitchWorkspaceAccess {
  /// Solves that reused the cached solver so far.
  static std::size_t CacheHits(const ModalSwitchWorkspace& workspace);
  /// Solves that built a new solver so far.
  static std::size_t CacheMisses(const ModalSwitchWorkspace& workspace);
  /// The counted solver cache the switch solves run on.
  static native::solver::CountedSolverCache& Cache(ModalSwitchWorkspace& workspace);

  /// Runs the cached conic solve (`native::solver::Solve` with the
  /// workspace's cache) and counts it as a hit when the result reports that
  /// the cached solver was reused, else as a miss. `P` must already be upper
  /// triangular. Inputs are taken by value and moved on.
  ///
  /// @throws every exception of the cached solve unchanged (dimension,
  ///   triangularity, cone, finiteness and construction errors, an unknown
  ///   status); the counters are then left as they were.
  static native::solver::Result Solve(ModalSwitchWorkspace& workspace, native::solver::SparseMatrix P,
                                      Eigen::VectorXd q, native::solver::SparseMatrix A, Eigen::VectorXd b,
                                      std::vector<native::solver::Cone> cones,
                                      const native::solver::Settings& settings);
};

}  // namespace vantrel::control::shaper
