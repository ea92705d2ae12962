/*
 * Plans a trajectory by solving a quadratic programme: the request is checked, assembled into cost
 * and constraint rows, solved, and read back as a plan with a report on the solve. A solve whose
 * status is refused throws with advice on the request, and other unusable solutions are left to a
 * separate check, so the report is filled only from a solution that passed both.
 */
#include "vantrel/util/trajopt/plan_trajectory_qp.h"

#include <stdexcept>
#include <string>

#include "conic_constraints.h"
#include "motion_block.h"
#include "trajectory_qp_measures.h"
#include "trajectory_qp_problem.h"
#include "trajectory_qp_workspace_access.h"
#include "vantrel/native/solver/programme_solve.h"

namespace vantrel::util::trajopt {
namespace {

std::string FailureText(const std::string& status, bool has_jerk_limits) {
  return "Trajectory optimization failed with status: " + status +
         "\n Try increasing N, increasing dt, or relaxing constraints" +
         (has_jerk_limits ? ", including jerk limits." : ".");
}

}  // namespace

std::pair<timing::JointTrajectory, TrajOptReport> PlanTrajectoryQp(const TrajectoryQpRequest& request,
                                                                  TrajectoryQpWorkspace* workspace) {
  TrajectoryQpWorkspace::Impl* cached = nullptr;
  if (workspace) {
    // Without a workspace the pointer stays null and the programme is solved without a cache.
    cached = TrajectoryQpWorkspaceAccess::Get(*workspace);
    if (!cached) throw std::invalid_argument("workspace was moved from and holds no solver cache");
  }
  const TrajectoryQpShape shape = CheckRequest(request);
  TrajectoryQpProblem problem = AssembleProblem(request, shape);
  // The cost is moved out, but the rows and the constant `c0` stay in `problem`, because the
  // report needs them after the solve.
  native::solver::ConicProblem conic =
      control::shaper::detail::ConicProgramme(std::move(problem.P), std::move(problem.q), problem.rows);
  const native::solver::ProgrammeSolve solve =
      native::solver::SolveProgramme(std::move(conic), native::solver::Settings{}, cached);
  const native::solver::Result& result = solve.result;
  if (native::solver::CheckSolution(result, shape.variable_count()) == native::solver::SolveRefusal::kStatus) {
    throw std::runtime_error(FailureText(result.status, request.limits.qddd.has_value()));
  }
  RequireUsableSolution(result, shape.variable_count());
  timing::JointTrajectory plan = control::shaper::detail::ReadMotionPlan(
      result.solution, {shape.sample_count, shape.joint_count}, shape.sample_period_s, std::nullopt);

  TrajOptReport report;
  report.status = result.status;
  report.solver_name = "CLARABEL_DIRECT";
  report.is_optimal = result.solved;
  report.is_optimal_inaccurate = result.almost_solved;
  // The solver's objective lacks the cost's constant part: −3 from the solver with c0 = 5 is
  // reported as 2. If the solver gives no objective, the field keeps its default.
  if (result.objective_value) report.objective_value = *result.objective_value + problem.c0;
  report.solve_call_time_s = solve.call_time_s;
  report.solve_time_s = result.solve_time_s;
  report.num_iters = result.iterations;
  report.solver_cache_hit = solve.cache.hit;
  report.solver_update_time_s = result.update_time_s;
  report.solver_cache_hits = solve.cache.hits;
  report.solver_cache_misses = solve.cache.misses;
  report.solver_cache_entry_count = solve.cache.entry_count;
  report.solver_cache_estimated_bytes = solve.cache.estimated_bytes;
  report.sample_count = static_cast<std::uint64_t>(shape.sample_count);
  report.dof = static_cast<std::uint64_t>(shape.joint_count);
  report.sample_period_s = shape.sample_period_s;
  report.acceleration_weight = request.w_acc;
  report.jerk_weight = request.w_jerk;
  report.tracking_weight = request.w_track;
  report.feasible_only = request.feasible_only;

  // Violations are measured on the solver's raw vector against the assembled rows, independently
  // of the status it returned.
  const RowViolations violations = MeasureRowViolations(problem.rows, result.solution);
  report.max_constraint_violation = violations.max;
  report.l2_constraint_violation = violations.l2;
  // A solve reported as optimal can still give false here, for instance with a largest violation
  // of 3e-6.
  report.all_constraints_satisfied = violations.max <= 1e-6;
  MeasurePlan(request, plan, shape.sample_period_s, report);
  for (const TrajectoryQpPositionCost& cost : request.additional_position_costs) {
    report.additional_position_cost_names.push_back(cost.name);
  }
  // The plan is moved last, as the measurements above still read it.
  return {std::move(plan), std::move(report)};
}

}  // namespace vantrel::util::trajopt
