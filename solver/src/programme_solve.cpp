/*
 * Hands conic programmes to the solver, directly or through a cache, either whole or split into
 * blocks that share no variable. Before solving, the quadratic cost is reduced to its upper
 * triangle without stored zeros. The split groups variables linked by a cost entry or a constraint
 * row, cuts each group into a smaller programme, solves them in turn and writes the partial
 * results back into one result in the original numbering. A separate check then tells callers
 * whether a result can be used.
 */
#include "vantrel/native/solver/programme_solve.h"

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

#include "steady_clock_seconds.h"
#include "vantrel/native/solver/solve.h"

namespace vantrel::native::solver {
namespace {

// An uncompressed matrix is turned down as well, so whatever passes can go on without being
// rebuilt.
bool IsUpperTriangleWithoutZeros(const SparseMatrix& matrix) {
  if (!matrix.isCompressed()) return false;
  for (int column = 0; column < matrix.outerSize(); ++column) {
    for (SparseMatrix::InnerIterator it(matrix, column); it; ++it) {
      if (it.row() > column || it.value() == 0.0) return false;
    }
  }
  return true;
}

// Union-find over the variables, with path halving.
class VariableSets {
 public:
  explicit VariableSets(int count) : parent_(static_cast<std::size_t>(count)) {
    std::iota(parent_.begin(), parent_.end(), 0);
  }
  // Each step points a variable at its grandparent, shortening the path for later calls. After
  // Join(3, 5) and Join(1, 5) the parent of 5 is 3 and that of 3 is 1, so Find(5) returns 1 and
  // leaves 5 pointing there.
  int Find(int v) {
    while (parent_[v] != v) v = parent_[v] = parent_[parent_[v]];
    return v;
  }
  void Join(int a, int b) {
    a = Find(a);
    b = Find(b);
    if (a != b) parent_[std::max(a, b)] = std::min(a, b);  // a set's root is its lowest variable
  }

 private:
  std::vector<int> parent_;
};

// Which block each variable and each row belongs to, blocks numbered in the
// order of their lowest variable.
struct Blocks {
  int count = 0;
  std::vector<int> of_variable;
  std::vector<int> of_row;
};

// Two variables share a block when a chain of cost entries or rows links them. With a diagonal
// cost on four variables, one row on 0 and 2 and another on 1 and 3, the roots are 0, 1, 0, 1 and
// there are two blocks. Stored entries of `a` link variables even when their value is zero.
Blocks FindBlocks(const SparseMatrix& upper, const SparseMatrix& a) {
  const int n = static_cast<int>(upper.cols());
  VariableSets sets(n);
  for (int column = 0; column < n; ++column) {
    for (SparseMatrix::InnerIterator it(upper, column); it; ++it) sets.Join(it.row(), column);
  }
  // Joining every later variable of a row to its first one is enough to connect the whole row; −1
  // marks a row in which no entry has been seen.
  std::vector<int> first_in_row(static_cast<std::size_t>(a.rows()), -1);
  for (int column = 0; column < n; ++column) {
    for (SparseMatrix::InnerIterator it(a, column); it; ++it) {
      int& first = first_in_row[it.row()];
      if (first < 0) {
        first = column;
      } else {
        sets.Join(first, column);
      }
    }
  }
  Blocks blocks;
  blocks.of_variable.resize(static_cast<std::size_t>(n));
  std::vector<int> of_root(static_cast<std::size_t>(n), -1);
  for (int v = 0; v < n; ++v) {
    int& block = of_root[sets.Find(v)];
    // Roots are met in ascending order because each root is its set's lowest variable, which gives
    // the block numbering its order.
    if (block < 0) block = blocks.count++;
    blocks.of_variable[v] = block;
  }
  blocks.of_row.resize(first_in_row.size());
  for (std::size_t r = 0; r < first_in_row.size(); ++r) {
    // A row without entries belongs to no variable, yet it must not disappear, since its
    // right-hand side can still make the programme infeasible; block 0 takes it.
    blocks.of_row[r] = first_in_row[r] < 0 ? 0 : blocks.of_variable[first_in_row[r]];
  }
  return blocks;
}

// The programme of block `block`: its variables and rows in their order, the
// cones cut to the rows it keeps.
struct BlockProgramme {
  ConicProblem problem;
  std::vector<int> variables;
  std::vector<int> rows;
};

BlockProgramme CutBlock(const ConicProblem& whole, const Blocks& blocks, int block) {
  BlockProgramme cut;
  // Maps whole-programme variables to the block's own numbers, with −1 for those outside. Numbers
  // are given in ascending order, so an upper triangle stays upper after the cut.
  std::vector<int> local(blocks.of_variable.size(), -1);
  for (std::size_t v = 0; v < blocks.of_variable.size(); ++v) {
    if (blocks.of_variable[v] == block) {
      local[v] = static_cast<int>(cut.variables.size());
      cut.variables.push_back(static_cast<int>(v));
    }
  }
  std::vector<int> local_row(blocks.of_row.size(), -1);
  std::size_t cone_end = 0;
  for (const Cone& cone : whole.cones) {
    const std::size_t begin = cone_end;
    // Cones cover consecutive rows, so each one starts where the last ended. With cones of 3 and 2
    // rows and a block owning rows 1, 3 and 4, the kept sizes are 1 and 2 and the rows become 0, 1
    // and 2.
    cone_end += cone.dim;
    std::uint64_t kept = 0;
    for (std::size_t r = begin; r < cone_end; ++r) {
      if (blocks.of_row[r] != block) continue;
      local_row[r] = static_cast<int>(cut.rows.size());
      cut.rows.push_back(static_cast<int>(r));
      ++kept;
    }
    // A cone with no row in this block is dropped rather than passed on with size 0.
    if (kept > 0) cut.problem.cones.push_back(Cone{cone.kind, kept});
  }
  const auto n = static_cast<Eigen::Index>(cut.variables.size());
  const auto m = static_cast<Eigen::Index>(cut.rows.size());
  std::vector<Eigen::Triplet<double, int>> p_entries;
  std::vector<Eigen::Triplet<double, int>> a_entries;
  cut.problem.q.resize(n);
  for (Eigen::Index k = 0; k < n; ++k) {
    const int column = cut.variables[static_cast<std::size_t>(k)];
    cut.problem.q[k] = whole.q[column];
    // No lookup here or in the loop over `A` can give −1, because every stored entry has already
    // joined its variables and rows into this block.
    for (SparseMatrix::InnerIterator it(whole.P, column); it; ++it) {
      p_entries.emplace_back(local[it.row()], static_cast<int>(k), it.value());
    }
    for (SparseMatrix::InnerIterator it(whole.A, column); it; ++it) {
      a_entries.emplace_back(local_row[it.row()], static_cast<int>(k), it.value());
    }
  }
  cut.problem.P.resize(n, n);
  cut.problem.P.setFromTriplets(p_entries.begin(), p_entries.end());
  cut.problem.P.makeCompressed();
  cut.problem.A.resize(m, n);
  cut.problem.A.setFromTriplets(a_entries.begin(), a_entries.end());
  cut.problem.A.makeCompressed();
  cut.problem.b.resize(m);
  for (Eigen::Index r = 0; r < m; ++r) cut.problem.b[r] = whole.b[cut.rows[static_cast<std::size_t>(r)]];
  return cut;
}

// Adds a block's result into the whole programme's (nothing of a solution
// the whole no longer holds).
void Gather(const BlockProgramme& cut, const Result& part, Result& whole) {
  // An earlier block of the wrong size has emptied the whole solution, and writing into it would
  // then be out of bounds.
  const bool whole_solution = whole.solution.size() > 0;
  for (std::size_t k = 0; whole_solution && k < cut.variables.size() &&
                          static_cast<Eigen::Index>(k) < part.solution.size();
       ++k) {
    whole.solution[cut.variables[k]] = part.solution[static_cast<Eigen::Index>(k)];
  }
  for (std::size_t r = 0; r < cut.rows.size() && static_cast<Eigen::Index>(r) < part.dual.size(); ++r) {
    whole.dual[cut.rows[r]] = part.dual[static_cast<Eigen::Index>(r)];
  }
  // The whole objective is the sum over the blocks; one block without a value clears it for good,
  // as later blocks then find nothing to add to.
  if (whole.objective_value && part.objective_value) {
    *whole.objective_value += *part.objective_value;
  } else {
    whole.objective_value.reset();
  }
  whole.solve_time_s += part.solve_time_s;
  whole.setup_time_s += part.setup_time_s;
  whole.solve_wall_time_s += part.solve_wall_time_s;
  whole.update_time_s += part.update_time_s;
  whole.iterations += part.iterations;
  // Times and iterations add up over the blocks, but a residual is only as good as the worst
  // block's.
  whole.primal_residual = std::max(whole.primal_residual, part.primal_residual);
  whole.dual_residual = std::max(whole.dual_residual, part.dual_residual);
  whole.cache_hit = whole.cache_hit && part.cache_hit;
  whole.estimated_bytes = part.estimated_bytes;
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
  // The triangle is taken before the clock starts, so `call_time_s` covers the solver or cache
  // call alone.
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
    // Read after the solve, so that the counters include this call.
    solve.cache.hits = cache->hits;
    solve.cache.misses = cache->misses;
    solve.cache.entry_count = 1;
    solve.cache.estimated_bytes = solve.result.estimated_bytes;
  } else {
    // A solve without a cache is counted as one miss.
    solve.cache.misses = 1;
  }
  return solve;
}

ProgrammeSolve SolveProgrammeByBlocks(ConicProblem problem, const Settings& settings, CountedSolverCache* cache) {
  problem.P = UpperTriangle(std::move(problem.P));
  // Refused whole, before any block reaches the solver or the cache.
  ValidateProblem(problem.P, problem.q, problem.A, problem.b, problem.cones);
  const Blocks blocks = FindBlocks(problem.P, problem.A);
  // A programme that does not separate skips the cutting and gathering.
  if (blocks.count <= 1) return SolveProgramme(std::move(problem), settings, cache);

  ProgrammeSolve solve;
  Result& whole = solve.result;
  whole.status = "Solved";
  whole.solved = true;
  whole.solution = Eigen::VectorXd::Zero(problem.P.cols());
  whole.dual = Eigen::VectorXd::Zero(problem.A.rows());
  whole.objective_value = 0.0;
  // True is the neutral start for the conjunction in `Gather`: the whole counts as a hit only if
  // each solved block was one.
  whole.cache_hit = true;
  for (int block = 0; block < blocks.count; ++block) {
    BlockProgramme cut = CutBlock(problem, blocks, block);
    const auto block_variables = static_cast<Eigen::Index>(cut.variables.size());
    ProgrammeSolve part = SolveProgramme(std::move(cut.problem), settings, cache);
    Gather(cut, part.result, whole);
    // A block's solution of another size spoils the whole's, so that the
    // programme's own check refuses it.
    if (part.result.solution.size() != block_variables) whole.solution.resize(0);
    solve.call_time_s += part.call_time_s;
    solve.cache = part.cache;
    // A solved block leaves the status alone, so an earlier almost-solved block still marks the
    // whole programme as almost solved.
    if (part.result.solved) continue;
    whole.solved = false;
    whole.status = part.result.status;
    whole.almost_solved = part.result.almost_solved;
    // An almost-solved block still yields a usable part, so the loop goes on. After a real failure
    // the status check refuses the whole result, and solving further blocks would be wasted work.
    if (!whole.almost_solved) break;
  }
  // `solve.cache` was last overwritten with the final block's figures, whose hit flag speaks for
  // that block alone.
  solve.cache.hit = whole.cache_hit;
  return solve;
}

// The status is tested first, so a failed solve is reported as such even if its vector is also
// missing or not finite. Almost solved is accepted here, leaving it to the caller to treat that
// more strictly.
SolveRefusal CheckSolution(const Result& result, Eigen::Index variable_count) {
  if (!result.solved && !result.almost_solved) return SolveRefusal::kStatus;
  if (result.solution.size() != variable_count) return SolveRefusal::kSolutionSize;
  if (!result.solution.allFinite()) return SolveRefusal::kNonFinite;
  return SolveRefusal::kNone;
}

}  // namespace vantrel::native::solver
