#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <vector>

#include "vantrel/native/solver/cone.h"
#include "vantrel/native/solver/counted_solver_cache.h"
#include "vantrel/native/solver/result.h"
#include "vantrel/native/solver/settings.h"
#include "vantrel/native/solver/sparse_matrix.h"

namespace vantrel::native::solver {

/// The convex quadratic programme
///
///   minimise ½·xᵀPx + qᵀx  subject to  A x + s = b,  s in K,
///
/// as a programme hands it to the solver. P is symmetric: given whole or as
/// its upper triangle, only the entries on and above the diagonal are read.
struct ConicProblem {
  SparseMatrix P;               ///< n × n, symmetric
  Eigen::VectorXd q;            ///< n entries
  SparseMatrix A;               ///< m × n
  Eigen::VectorXd b;            ///< m entries
  std::vector<Cone> cones;      ///< cover the m rows of A in order
};

/// What a programme reports of the solver cache a solve ran on.
struct SolverCacheReport {
  bool hit = false;                   ///< the cached solver took the new numbers in place
  std::uint64_t hits = 0;             ///< the cache's hits after this solve; 0 without a cache
  std::uint64_t misses = 0;           ///< the cache's misses after this solve; 1 without one
  std::uint64_t entry_count = 0;      ///< solvers kept: 1 with a cache, 0 without
  std::uint64_t estimated_bytes = 0;  ///< the cache's byte estimate; 0 without a cache
};

/// One solve of a programme, with what every programme reports of it.
struct ProgrammeSolve {
  Result result;
  SolverCacheReport cache;
  double call_time_s = 0.0;  ///< the solver call on the steady clock, the upper triangle excluded
};

/// Why a solve gives a programme no solution, in the order checked.
enum class SolveRefusal {
  kNone,          ///< usable: "Solved" or "AlmostSolved", n finite entries
  kStatus,        ///< any other status
  kSolutionSize,  ///< a solution of another length than the programme's n variables
  kNonFinite,     ///< a solution with a NaN or an infinite entry
};

/// The stored entries of `matrix` on or above the diagonal, without exact
/// zeros, compressed to exactly that many entries. A matrix already in that
/// form is handed back as it is.
SparseMatrix UpperTriangle(SparseMatrix matrix);

/// The steps every programme takes around one conic solve: P reduced to its
/// upper triangle, the solve on the counted cache (a hit or a miss) or, with
/// none, on a solver that lives for this call, the call timed, and the cache
/// reported. Judge the result with `CheckSolution`; the status never throws.
///
/// @throws every exception of `Solve` unchanged; the cache's counts are then
///   left as they were.
ProgrammeSolve SolveProgramme(ConicProblem problem, const Settings& settings, CountedSolverCache* cache = nullptr);

/// `SolveProgramme` for a programme that falls apart into independent
/// blocks: sets of variables that no row of A and no entry of P couples
/// (the joints of a motion programme, say). Each block is solved as a
/// programme of its own, in the order of its lowest variable, on the same
/// cache, and the blocks' results are put back in the programme's variable
/// and row order. The whole programme is checked first, as `Solve` checks
/// its inputs (`ValidateProblem`), and refused before any block is solved;
/// a programme of one block is handed to `SolveProgramme` whole. Apart, each
/// block is solved to the tolerances relative to its own values rather than
/// the whole programme's largest, and a block whose status is neither
/// "Solved" nor "AlmostSolved" ends the solve at once: the whole programme
/// then has that status (an infeasible or unbounded block makes the whole
/// infeasible or unbounded), and the blocks not solved leave zeros in the
/// solution and the dual.
///
/// The result adds up the blocks: their objective values (empty when any
/// is), iterations and times; its residuals are the largest; its status is
/// "Solved" when every block's is, else "AlmostSolved" (or the status that
/// ended the solve); `cache_hit` holds when every block's solve was a hit;
/// a block's solution of the wrong length leaves the whole with none. It
/// agrees with a solve of the whole within the solver's tolerances, not bit
/// for bit. Rows without entries go with the first block.
///
/// @throws the refusals of `ValidateProblem`, before the cache is touched;
///   every other exception of `Solve` unchanged.
ProgrammeSolve SolveProgrammeByBlocks(ConicProblem problem, const Settings& settings,
                                      CountedSolverCache* cache = nullptr);

/// The first reason, in `SolveRefusal`'s order, why `result` is no usable
/// solution of a programme of `variable_count` variables; kNone when it is.
/// Each programme words the refusal in its own message.
SolveRefusal CheckSolution(const Result& result, Eigen::Index variable_count);

}  // namespace vantrel::native::solver
