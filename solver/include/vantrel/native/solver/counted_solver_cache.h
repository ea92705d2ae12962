#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "vantrel/native/solver/solve.h"

namespace vantrel::native::solver {

/// What a programme's workspace holds: one solver cache and the counts of
/// the solves that reused its solver (hits) and of those that had to build
/// one (misses). The counts only grow.
struct CountedSolverCache {
  SolverCache cache;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;

  /// `native::solver::Solve` on the cache, counted as a hit when the result
  /// reports the cached solver reused, else as a miss. Every exception of
  /// the solve passes unchanged, and the counts are then left as they were.
  Result Solve(SparseMatrix P, Eigen::VectorXd q, SparseMatrix A, Eigen::VectorXd b, std::vector<Cone> cones,
               const Settings& settings) {
    Result result = solver::Solve(cache, std::move(P), std::move(q), std::move(A), std::move(b), std::move(cones),
                                  settings);
    ++(result.cache_hit ? hits : misses);
    return result;
  }
};

}  // namespace vantrel::native::solver
