#include "vantrel/native/solver/settings.h"

namespace vantrel::native::solver {

bool operator==(const Settings& a, const Settings& b) {
  // Doubles compare with ==, so a NaN setting never equals anything and
  // always forces a fresh solver.
  return a.max_iter == b.max_iter && a.time_limit == b.time_limit && a.verbose == b.verbose &&
         a.tol_gap_abs == b.tol_gap_abs && a.tol_gap_rel == b.tol_gap_rel && a.tol_feas == b.tol_feas &&
         a.reduced_tol_gap_abs == b.reduced_tol_gap_abs && a.reduced_tol_gap_rel == b.reduced_tol_gap_rel &&
         a.reduced_tol_feas == b.reduced_tol_feas &&
         a.iterative_refinement_enable == b.iterative_refinement_enable &&
         a.iterative_refinement_max_iter == b.iterative_refinement_max_iter && a.max_threads == b.max_threads &&
         a.direct_solve_method == b.direct_solve_method;
}

}  // namespace vantrel::native::solver
