#pragma once

#include <cstdint>
#include <memory>

namespace vantrel::native::solver {

/// One cached Clarabel solver together with the structure it was built for:
/// the sparsity patterns of P and A, the cone list and the settings.
///
/// A solve with the same structure and new numbers reuses the solver and
/// overwrites its data in place (a cache hit); any other solve rebuilds it (a
/// miss). Owned by one workspace and used by one thread at a time; movable
/// with its owner, never copied.
class SolverCache {
 public:
  /// An empty cache: no solver, no structure.
  SolverCache();
  /// Frees the solver and every stored pattern.
  ~SolverCache();

  SolverCache(SolverCache&&) noexcept;
  SolverCache& operator=(SolverCache&&) noexcept;
  SolverCache(const SolverCache&) = delete;
  SolverCache& operator=(const SolverCache&) = delete;

  /// True once a build succeeded and until a rebuild fails.
  bool has_solver() const noexcept;

  /// Bytes held for the stored structure and data of the last build:
  /// 8 × (2·nnz(P) + 2·nnz(A) + 2·(n + 1) + n + m + 2·cones); 0 when empty.
  std::uint64_t estimated_bytes() const noexcept;

  struct Impl;

 private:
  friend struct SolverCacheAccess;  // the solve reaches the stored solver
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::native::solver
