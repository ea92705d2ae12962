#pragma once

#include <cstdint>
#include <limits>

namespace vantrel::native::solver {

/// The factorisation Clarabel uses for its KKT systems (its
/// `direct_solve_method`).
enum class DirectSolveMethod : std::int32_t {
  /// QDLDL, Clarabel's own sparse LDL: quick to set up, the right choice for
  /// the sparse KKT systems of banded or block-structured problems.
  kQdldl = 0,
  /// faer's supernodal LDL: factors dense blocks with blocked, vectorised
  /// kernels. It pays off once the KKT system holds a dense block of a
  /// thousand or more columns (a dense cost matrix of a long horizon), where
  /// it is several times faster than QDLDL; on small or very sparse systems
  /// its per-block overhead makes it about as fast as QDLDL. Each thread that
  /// factors with it keeps a scratch buffer the size of its core's L2 cache
  /// until the thread ends.
  kFaer = 1,
};

/// Settings handed to every conic solve. Each field sets the Clarabel setting
/// of the same name; every other Clarabel setting keeps Clarabel's default,
/// except presolve, which the bridge always switches off so that a cached
/// solver can take new numbers in place.
///
/// Two records are equal only when every field is equal (doubles compared
/// with ==, so a NaN field never matches and always forces a new solver).
struct Settings {
  std::uint32_t max_iter = 200;                       ///< interior-point iteration limit
  double time_limit = std::numeric_limits<double>::infinity();  ///< seconds
  bool verbose = false;                               ///< Clarabel's console printing
  double tol_gap_abs = 1e-8;                          ///< absolute duality-gap tolerance
  double tol_gap_rel = 1e-8;                          ///< relative duality-gap tolerance
  double tol_feas = 1e-8;                             ///< feasibility tolerance
  double reduced_tol_gap_abs = 5e-5;                  ///< "AlmostSolved" absolute gap tolerance
  double reduced_tol_gap_rel = 5e-5;                  ///< "AlmostSolved" relative gap tolerance
  double reduced_tol_feas = 1e-4;                     ///< "AlmostSolved" feasibility tolerance
  bool iterative_refinement_enable = true;            ///< refine the KKT solves
  std::uint32_t iterative_refinement_max_iter = 10;   ///< refinement iteration limit
  std::uint32_t max_threads = 1;                      ///< solver threads (Clarabel's 0 means automatic)
  /// KKT factorisation. With kFaer, max_threads 1 factors on the calling
  /// thread only; any other count lets faer spread the work over rayon's
  /// global thread pool (0: every thread of that pool).
  DirectSolveMethod direct_solve_method = DirectSolveMethod::kQdldl;
};

/// Field-by-field equality; a NaN field makes two records unequal.
bool operator==(const Settings& a, const Settings& b);
inline bool operator!=(const Settings& a, const Settings& b) { return !(a == b); }

}  // namespace vantrel::native::solver
