/*
 * Solves a conic quadratic program with Clarabel through a C interface and keeps the built solver
 * for later problems of the same structure. Solve compresses and validates its input, then either
 * writes new numbers into the cached solver, when dimensions, sparsity patterns, cones and
 * settings all match, or builds a new one. Either way the solve runs on the solver held by the
 * cache, and its status, vectors, residuals and timings are copied into the Result. A failed build
 * or a failed solve leaves the cache empty, so the next call builds again.
 */
#include "vantrel/native/solver/solve.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "clarabel_shim.h"
#include "steady_clock_seconds.h"

namespace vantrel::native::solver {

namespace {

// Pairs vantrel_clarabel_new with its matching free; unique_ptr never calls a deleter on a null
// pointer.
struct ClarabelDeleter {
  void operator()(vantrel_clarabel_solver* solver) const noexcept { vantrel_clarabel_free(solver); }
};
using ClarabelSolver = std::unique_ptr<vantrel_clarabel_solver, ClarabelDeleter>;

}  // namespace

// The solver and the record of what it was built for change together: Rebuild fills them after a
// successful build and Clear empties them, so a non-null solver means the other fields describe
// it.
struct SolverCache::Impl {
  ClarabelSolver solver;
  // The structure the solver was built for; compared entry by entry on every
  // solve, so a hit is never granted on a pattern that merely has the same
  // counts.
  std::vector<std::int64_t> p_colptr;
  std::vector<std::int64_t> p_rowval;
  std::vector<std::int64_t> a_colptr;
  std::vector<std::int64_t> a_rowval;
  std::vector<Cone> cones;
  Settings settings;
  std::int64_t n = 0;
  std::int64_t m = 0;
  std::int64_t a_cols = 0;
  std::uint64_t estimated_bytes = 0;

  // Frees the solver and resets the record with it, so has_solver and estimated_bytes agree that
  // nothing is held.
  void Clear() noexcept {
    solver.reset();
    p_colptr.clear();
    p_rowval.clear();
    a_colptr.clear();
    a_rowval.clear();
    cones.clear();
    settings = Settings{};
    n = m = a_cols = 0;
    estimated_bytes = 0;
  }
};

SolverCache::SolverCache() : impl_(std::make_unique<Impl>()) {}
SolverCache::~SolverCache() = default;
SolverCache::SolverCache(SolverCache&&) noexcept = default;
SolverCache& SolverCache::operator=(SolverCache&&) noexcept = default;

// A moved-from cache has a null impl_, so both accessors test it before reading and report an
// empty cache.
bool SolverCache::has_solver() const noexcept { return impl_ && impl_->solver != nullptr; }
std::uint64_t SolverCache::estimated_bytes() const noexcept { return impl_ ? impl_->estimated_bytes : 0; }

struct SolverCacheAccess {
  static SolverCache::Impl& Get(SolverCache& cache) {
    // A moved-from cache is still usable: it simply starts empty again.
    if (!cache.impl_) {
      cache.impl_ = std::make_unique<SolverCache::Impl>();
    }
    return *cache.impl_;
  }
};

namespace {

using Clock = detail::SteadyClock;
using detail::SecondsSince;

// Indexed by the status code in vantrel_clarabel_info, so the order of the names matters: code 1
// must stay Solved and code 4 AlmostSolved to agree with the two constants below.
constexpr std::array<std::string_view, 12> kStatusNames = {
    "Unsolved",     "Solved",         "PrimalInfeasible",      "DualInfeasible",
    "AlmostSolved", "AlmostPrimalInfeasible", "AlmostDualInfeasible", "MaxIterations",
    "MaxTime",      "NumericalError", "InsufficientProgress",  "CallbackTerminated"};
constexpr std::int32_t kSolvedCode = 1;
constexpr std::int32_t kAlmostSolvedCode = 4;

bool AllFinite(const double* values, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

// P and A must be compressed: AllFinite reads nonZeros() values from the start of the value array,
// which only then holds the entries without gaps. Shapes are checked before contents, and the
// first failing check decides the message.
void ValidateProblem(const SparseMatrix& P, const Eigen::VectorXd& q, const SparseMatrix& A,
                     const Eigen::VectorXd& b, const std::vector<Cone>& cones) {
  if (P.rows() != P.cols() || P.rows() != q.size()) {
    throw std::invalid_argument("quadratic dimensions must match the linear objective");
  }
  const std::int64_t n = q.size();
  if (A.cols() != n || A.rows() != b.size()) {
    throw std::invalid_argument("constraint dimensions must match the objective and bound");
  }
  for (int col = 0; col < P.outerSize(); ++col) {
    for (SparseMatrix::InnerIterator it(P, col); it; ++it) {
      // The diagonal is allowed: an entry at row 1, column 2 passes, while one at row 2, column 1
      // is refused.
      if (it.row() > col) {
        throw std::invalid_argument("quadratic matrix must be upper triangular");
      }
    }
  }
  for (const Cone& cone : cones) {
    if (cone.dim == 0) {
      throw std::invalid_argument("cone dimensions must be positive");
    }
  }
  std::uint64_t total_rows = 0;
  bool overflowed = false;
  for (const Cone& cone : cones) {
    // Unsigned addition wraps, so the sum alone could match by accident: dimensions UINT64_MAX and
    // 4 add up to 3 and would pass for a bound of three rows. The flag stays set once a wrap has
    // occurred.
    overflowed = overflowed || cone.dim > UINT64_MAX - total_rows;
    total_rows += cone.dim;
  }
  if (overflowed || total_rows != static_cast<std::uint64_t>(b.size())) {
    throw std::invalid_argument("cone dimensions must sum to the constraint row count");
  }
  if (!AllFinite(P.valuePtr(), P.nonZeros())) {
    throw std::invalid_argument("objective matrix must contain finite values");
  }
  if (!AllFinite(q.data(), q.size())) {
    throw std::invalid_argument("objective vector must contain finite values");
  }
  if (!AllFinite(A.valuePtr(), A.nonZeros())) {
    throw std::invalid_argument("constraint matrix must contain finite values");
  }
  if (!AllFinite(b.data(), b.size())) {
    throw std::invalid_argument("constraint vector must contain finite values");
  }
}

namespace {

// Column starts of a compressed matrix; a matrix without columns may have no
// index array at all.
std::int64_t ColumnStart(const SparseMatrix& M, std::int64_t col) {
  return M.outerIndexPtr() == nullptr ? 0 : M.outerIndexPtr()[col];
}

bool SameIndices(const std::vector<std::int64_t>& stored, const int* current, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (stored[i] != current[i]) {
      return false;
    }
  }
  return true;
}

// The stored row count sets how many indices are compared, so the caller must first have checked
// that M has the same number of nonzeros, as CacheMatches does; with fewer in M the loop would
// read past its index array.
bool SamePattern(const SparseMatrix& M, const std::vector<std::int64_t>& colptr,
                 const std::vector<std::int64_t>& rowval) {
  const auto cols = static_cast<std::size_t>(M.cols());
  if (colptr.size() != cols + 1) {
    return false;
  }
  for (std::size_t col = 0; col <= cols; ++col) {
    if (colptr[col] != ColumnStart(M, static_cast<std::int64_t>(col))) {
      return false;
    }
  }
  return SameIndices(rowval, M.innerIndexPtr(), rowval.size());
}

// Compares counts first and the index arrays last, so that a different problem is usually refused
// before the long loops. The numerical values of P, A, q and b play no part, since UpdateInPlace
// replaces them. Cones must match in order as well as in content.
bool CacheMatches(const SolverCache::Impl& cache, const SparseMatrix& P, const SparseMatrix& A,
                  const std::vector<Cone>& cones, const Settings& settings) {
  if (!cache.solver) {
    return false;
  }
  if (cache.n != P.rows() || cache.m != A.rows() || cache.a_cols != A.cols()) {
    return false;
  }
  if (static_cast<std::size_t>(P.nonZeros()) != cache.p_rowval.size() ||
      static_cast<std::size_t>(A.nonZeros()) != cache.a_rowval.size()) {
    return false;
  }
  if (cones.size() != cache.cones.size() || !(settings == cache.settings)) {
    return false;
  }
  for (std::size_t i = 0; i < cones.size(); ++i) {
    if (cones[i] != cache.cones[i]) {
      return false;
    }
  }
  return SamePattern(P, cache.p_colptr, cache.p_rowval) && SamePattern(A, cache.a_colptr, cache.a_rowval);
}

struct StoredPattern {
  std::vector<std::int64_t> colptr;
  std::vector<std::int64_t> rowval;
};

// Widens Eigen's int indices to the 64-bit ones that the C interface and the cache use. A 2 × 2
// matrix with entries at (0,0), (0,1) and (1,1) gives colptr {0, 1, 3} and rowval {0, 0, 1}:
// column 1 owns positions 1 and 2.
StoredPattern CopyPattern(const SparseMatrix& M) {
  StoredPattern pattern;
  pattern.colptr.resize(static_cast<std::size_t>(M.cols()) + 1);
  for (std::int64_t col = 0; col <= M.cols(); ++col) {
    pattern.colptr[static_cast<std::size_t>(col)] = ColumnStart(M, col);
  }
  pattern.rowval.assign(M.innerIndexPtr(), M.innerIndexPtr() + M.nonZeros());
  for (const auto* indices : {&pattern.colptr, &pattern.rowval}) {
    for (std::int64_t index : *indices) {
      if (index < 0) {
        throw std::invalid_argument("sparse indexes must be nonnegative");
      }
    }
  }
  return pattern;
}

// The descriptor only borrows: its pointers lead into M and pattern, so both must stay alive and
// unchanged while it is in use.
vantrel_clarabel_csc Describe(const SparseMatrix& M, const StoredPattern& pattern) {
  const bool empty = M.nonZeros() == 0;
  return vantrel_clarabel_csc{static_cast<std::uint64_t>(M.rows()),
                              static_cast<std::uint64_t>(M.cols()),
                              pattern.colptr.data(),
                              empty ? nullptr : pattern.rowval.data(),
                              empty ? nullptr : M.valuePtr(),
                              static_cast<std::uint64_t>(M.nonZeros())};
}

// The fields are filled by position, so this order must follow the declaration of
// vantrel_clarabel_settings; swapping two tolerances would still compile.
vantrel_clarabel_settings ToClarabel(const Settings& s) {
  return vantrel_clarabel_settings{s.max_iter,
                                   s.time_limit,
                                   s.verbose,
                                   s.tol_gap_abs,
                                   s.tol_gap_rel,
                                   s.tol_feas,
                                   s.reduced_tol_gap_abs,
                                   s.reduced_tol_gap_rel,
                                   s.reduced_tol_feas,
                                   s.iterative_refinement_enable,
                                   s.iterative_refinement_max_iter,
                                   s.max_threads,
                                   static_cast<std::int32_t>(s.direct_solve_method)};
}

// Builds from local copies and moves them into the cache only once the solver exists, so an
// exception from CopyPattern or from the construction cannot leave a half-filled record.
void Rebuild(SolverCache::Impl& cache, const SparseMatrix& P, const Eigen::VectorXd& q, const SparseMatrix& A,
             const Eigen::VectorXd& b, std::vector<Cone>& cones, const Settings& settings) {
  // Empty first, so that any failure below leaves an empty cache and the next
  // solve is a miss.
  cache.Clear();
  StoredPattern p_pattern = CopyPattern(P);
  StoredPattern a_pattern = CopyPattern(A);

  const vantrel_clarabel_csc p_desc = Describe(P, p_pattern);
  const vantrel_clarabel_csc a_desc = Describe(A, a_pattern);
  std::vector<vantrel_clarabel_cone> clarabel_cones;
  clarabel_cones.reserve(cones.size());
  for (const Cone& cone : cones) {
    // Every kind other than kZero is passed on as nonnegative, so a new kind of cone needs its own
    // case here.
    clarabel_cones.push_back({cone.kind == Cone::kZero ? Cone::kZero : Cone::kNonnegative, cone.dim});
  }
  const vantrel_clarabel_settings clarabel_settings = ToClarabel(settings);
  ClarabelSolver solver(vantrel_clarabel_new(&p_desc, q.data(), &a_desc, b.data(), clarabel_cones.data(),
                                             clarabel_cones.size(), &clarabel_settings));
  if (!solver) {
    throw std::runtime_error("Clarabel failed to construct the solver");
  }

  const auto nnz_p = static_cast<std::uint64_t>(P.nonZeros());
  const auto nnz_a = static_cast<std::uint64_t>(A.nonZeros());
  const auto n = static_cast<std::uint64_t>(q.size());
  const auto m = static_cast<std::uint64_t>(b.size());
  cache.solver = std::move(solver);
  cache.p_colptr = std::move(p_pattern.colptr);
  cache.p_rowval = std::move(p_pattern.rowval);
  cache.a_colptr = std::move(a_pattern.colptr);
  cache.a_rowval = std::move(a_pattern.rowval);
  // This empties the caller's vector, which is why the size estimate below counts cache.cones
  // instead of cones.
  cache.cones = std::move(cones);
  cache.settings = settings;
  cache.n = q.size();
  cache.m = b.size();
  cache.a_cols = A.cols();
  // Counts eight bytes for each value, index, vector entry and cone field. With n = 2, m = 3, two
  // nonzeros in P, three in A and one cone, that is 8 · (4 + 6 + 6 + 2 + 3 + 2) = 184 bytes.
  // Factorisation storage is not counted.
  cache.estimated_bytes = 8 * (2 * nnz_p + 2 * nnz_a + 2 * (n + 1) + n + m + 2 * cache.cones.size());
}

// Values are sent in stored order without their indices, so they land on the right entries only if
// CacheMatches has just accepted the pattern. Returns true when the interface reports 0.
bool UpdateInPlace(SolverCache::Impl& cache, const SparseMatrix& P, const Eigen::VectorXd& q,
                   const SparseMatrix& A, const Eigen::VectorXd& b) {
  return vantrel_clarabel_update(cache.solver.get(), P.valuePtr(), static_cast<std::uint64_t>(P.nonZeros()),
                                 A.valuePtr(), static_cast<std::uint64_t>(A.nonZeros()), q.data(),
                                 static_cast<std::uint64_t>(q.size()), b.data(),
                                 static_cast<std::uint64_t>(b.size())) == 0;
}

}  // namespace

Result Solve(SolverCache& cache_handle, SparseMatrix P, Eigen::VectorXd q, SparseMatrix A, Eigen::VectorXd b,
             std::vector<Cone> cones, const Settings& settings) {
  // Compression comes before everything else because validation, the pattern comparison and the
  // descriptors all read the raw arrays as gap-free. The matrices are taken by value, so the
  // caller's own stay as they were.
  P.makeCompressed();
  A.makeCompressed();
  ValidateProblem(P, q, A, b, cones);

  SolverCache::Impl& cache = SolverCacheAccess::Get(cache_handle);
  Result result;
  bool hit = false;
  if (CacheMatches(cache, P, A, cones, settings)) {
    const Clock::time_point start = Clock::now();
    // The pattern matches exactly and presolve is off, so Clarabel accepts
    // the update; should it ever refuse, rebuilding is still correct.
    hit = UpdateInPlace(cache, P, q, A, b);
    if (hit) {
      result.update_time_s = SecondsSince(start);
    }
  }
  if (!hit) {
    // The clock restarts here, so after a refused update setup_time_s covers the rebuild alone and
    // update_time_s keeps its default.
    const Clock::time_point start = Clock::now();
    Rebuild(cache, P, q, A, b, cones, settings);
    result.setup_time_s = SecondsSince(start);
  }
  result.cache_hit = hit;

  vantrel_clarabel_info info{};
  const Clock::time_point solve_start = Clock::now();
  const int solve_status = vantrel_clarabel_solve(cache.solver.get(), &info);
  result.solve_wall_time_s = SecondsSince(solve_start);
  if (solve_status != 0) {
    // A solver that failed mid-iteration is not trusted with another solve.
    cache.Clear();
    throw std::runtime_error("Clarabel failed during the solve");
  }
  // Guards the table lookup below, where a code outside 0 to 11 would read beyond the names.
  if (info.status < 0 || info.status >= static_cast<std::int32_t>(kStatusNames.size())) {
    throw std::runtime_error("Clarabel returned an unknown solver status");
  }
  result.status = std::string(kStatusNames[static_cast<std::size_t>(info.status)]);
  // Other outcomes do not throw: code 7, for example, returns the status MaxIterations with both
  // flags false, so callers must check the flags before using the solution.
  result.solved = info.status == kSolvedCode;
  result.almost_solved = info.status == kAlmostSolvedCode;
  result.solution.resize(static_cast<Eigen::Index>(vantrel_clarabel_solution_len(cache.solver.get())));
  vantrel_clarabel_solution_x(cache.solver.get(), result.solution.data(),
                              static_cast<std::uint64_t>(result.solution.size()));
  result.dual.resize(static_cast<Eigen::Index>(cache.m));
  // The buffer is sized for one dual per constraint row, then cut to the count reported back;
  // conservativeResize keeps the values already written, which a plain resize need not do.
  const std::uint64_t duals =
      vantrel_clarabel_solution_z(cache.solver.get(), result.dual.data(), static_cast<std::uint64_t>(cache.m));
  result.dual.conservativeResize(static_cast<Eigen::Index>(duals));
  // A NaN or infinite objective is not passed on; objective_value then keeps its default.
  if (std::isfinite(info.obj_val)) {
    result.objective_value = info.obj_val;
  }
  result.solve_time_s = info.solve_time;
  result.iterations = info.iterations;
  result.primal_residual = info.r_prim;
  result.dual_residual = info.r_dual;
  result.estimated_bytes = cache.estimated_bytes;
  return result;
}

// Starts from an empty cache, so cache_hit is false in each result. The solver is freed on return,
// which is fine because the result holds its own copies of the vectors.
Result Solve(SparseMatrix P, Eigen::VectorXd q, SparseMatrix A, Eigen::VectorXd b, std::vector<Cone> cones,
             const Settings& settings) {
  SolverCache cache;
  return Solve(cache, std::move(P), std::move(q), std::move(A), std::move(b), std::move(cones), settings);
}

}  // namespace vantrel::native::solver
