#include "vantrel/native/solver/programme_solve.h"

#include <utility>
#include <vector>

#include "steady_clock_seconds.h"

namespace vantrel::native::solver {
namespace {

bool IsUpperTriangleWithoutZeros(const SparseMatrix& matrix) {
  if (!matrix.isCompressed()) return false;
  for (int column = 0; column < matrix.outerSize(); ++column) {
    for (SparseMatrix::InnerIterator it(matrix, column); it; ++it) {
      if (it.row() > column || it.value() == 0.0) return false;
    }
  }
  return true;
}

}  // namespace

SparseMatrix UpperTriangle(SparseMatrix matrix) {
  if (IsUpperTriangleWithoutZeros(matrix)) {
    matrix.data().squeeze();
    return matrix;
  }
  std::vector<Eigen::Triplet<double, int>> kept;
  kept.reserve(static_cast<std::size_t>(matrix.nonZeros()));
  for (int column = 0; column < matrix.outerSize(); ++column) {
    for (SparseMatrix::InnerIterator it(matrix, column); it; ++it) {
      if (it.row() <= column && it.value() != 0.0) {
        kept.emplace_back(it.row(), column, it.value());
      }
    }
  }
  SparseMatrix upper(matrix.rows(), matrix.cols());
  upper.setFromTriplets(kept.begin(), kept.end());
  upper.makeCompressed();
  upper.data().squeeze();
  return upper;
}

ProgrammeSolve SolveProgramme(ConicProblem problem, const Settings& settings, CountedSolverCache* cache) {
  SparseMatrix upper = UpperTriangle(std::move(problem.P));
  ProgrammeSolve solve;
  const auto start = detail::SteadyClock::now();
  if (cache) {
    solve.result = cache->Solve(std::move(upper), std::move(problem.q), std::move(problem.A), std::move(problem.b),
                                std::move(problem.cones), settings);
  } else {
    solve.result = Solve(std::move(upper), std::move(problem.q), std::move(problem.A), std::move(problem.b),
                         std::move(problem.cones), settings);
  }
  solve.call_time_s = detail::SecondsSince(start);
  solve.cache.hit = solve.result.cache_hit;
  if (cache) {
    solve.cache.hits = cache->hits;
    solve.cache.misses = cache->misses;
    solve.cache.entry_count = 1;
    solve.cache.estimated_bytes = solve.result.estimated_bytes;
  } else {
    solve.cache.misses = 1;
  }
  return solve;
}

SolveRefusal CheckSolution(const Result& result, Eigen::Index variable_count) {
  if (!result.solved && !result.almost_solved) return SolveRefusal::kStatus;
  if (result.solution.size() != variable_count) return SolveRefusal::kSolutionSize;
  if (!result.solution.allFinite()) return SolveRefusal::kNonFinite;
  return SolveRefusal::kNone;
}

}  // namespace vantrel::native::solver
