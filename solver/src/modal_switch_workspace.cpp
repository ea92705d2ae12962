/*
 * Keeps a counting solver cache behind an opaque pointer and gives internal callers access to its
 * counters and its solve. Moving a workspace hands the cache over and leaves the source empty, and
 * each accessor checks for that state before touching the cache.
 */
#include "vantrel/control/shaper/modal_switch_workspace.h"

#include <stdexcept>
#include <utility>

#include "vantrel/native/solver/counted_solver_cache.h"

namespace vantrel::control::shaper {

// Derives from the cache so that an Impl can be returned directly as a reference to it.
struct ModalSwitchWorkspace::Impl : native::solver::CountedSolverCache {};

ModalSwitchWorkspace::ModalSwitchWorkspace() : impl_(std::make_unique<Impl>()) {}
ModalSwitchWorkspace::~ModalSwitchWorkspace() = default;
ModalSwitchWorkspace::ModalSwitchWorkspace(ModalSwitchWorkspace&& other) noexcept = default;

// The previous cache of this object is destroyed on assignment, along with its counters.
ModalSwitchWorkspace& ModalSwitchWorkspace::operator=(ModalSwitchWorkspace&& other) noexcept {
  if (this != &other) {
    impl_ = std::move(other.impl_);
  }
  return *this;
}

namespace {

// A template so that one check serves both const and mutable workspaces; a null pointer raises an
// exception instead of being dereferenced.
template <typename Workspace>
auto& RequireImpl(Workspace& impl) {
  if (!impl) {
    throw std::invalid_argument("workspace was moved from and holds no solver cache");
  }
  return *impl;
}

}  // namespace

std::size_t ModalSwitchWorkspaceAccess::CacheHits(const ModalSwitchWorkspace& workspace) {
  return static_cast<std::size_t>(RequireImpl(workspace.impl_).hits);
}

std::size_t ModalSwitchWorkspaceAccess::CacheMisses(const ModalSwitchWorkspace& workspace) {
  return static_cast<std::size_t>(RequireImpl(workspace.impl_).misses);
}

native::solver::CountedSolverCache& ModalSwitchWorkspaceAccess::Cache(ModalSwitchWorkspace& workspace) {
  return RequireImpl(workspace.impl_);
}

native::solver::Result ModalSwitchWorkspaceAccess::Solve(ModalSwitchWorkspace& workspace,
                                                         native::solver::SparseMatrix P, Eigen::VectorXd q,
                                                         native::solver::SparseMatrix A, Eigen::VectorXd b,
                                                         std::vector<native::solver::Cone> cones,
                                                         const native::solver::Settings& settings) {
  return Cache(workspace).Solve(std::move(P), std::move(q), std::move(A), std::move(b), std::move(cones),
                                            settings);
}

}  // namespace vantrel::control::shaper
