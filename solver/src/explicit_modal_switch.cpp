/*
 * Plans a joint trajectory by assembling a quadratic programme, solving it in conic form and
 * turning the solution vector into motion, modal states and a report.
 * SolveExplicitModalSwitchTrajectory chooses between a plain solve and one with a native modal
 * model, and SolveModalSwitchProblem runs the stages in order. Positions are read from the
 * solution first, because the states of a condensed programme are simulated from them. Residuals
 * are then measured on each axis's last samples, and constraint violations on the two-sided rows,
 * not on their conic copies. A workspace, when given, carries the solver cache from one call to
 * the next.
 */
#include "vantrel/control/shaper/explicit_modal_switch.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "conic_constraints.h"
#include "modal_switch_programme.h"
#include "modal_switch_solve.h"
#include "steady_clock_seconds.h"
#include "terminal_residual_metrics.h"
#include "vantrel/native/solver/programme_solve.h"

namespace vantrel::control::shaper {

namespace detail {

namespace {

using Clock = native::solver::detail::SteadyClock;
using Index = Eigen::Index;
using native::RowMajorMatrixXd;
using native::solver::detail::SecondsBetween;

// Full tolerances are the same on both grids. A resampled grid gets twice the iterations and
// refinement steps, and its reduced tolerances equal the full ones.
native::solver::Settings SwitchSolverSettings(bool resampled_grid) {
  native::solver::Settings settings;
  settings.max_iter = resampled_grid ? 400 : 200;
  settings.tol_gap_abs = 1e-9;
  settings.tol_gap_rel = 1e-9;
  settings.tol_feas = 1e-9;
  // On a coarse grid every sample stands for several native ones, so an
  // "almost" solution is held to the full tolerances too.
  settings.reduced_tol_gap_abs = resampled_grid ? 1e-9 : 5e-5;
  settings.reduced_tol_gap_rel = resampled_grid ? 1e-9 : 5e-5;
  settings.reduced_tol_feas = resampled_grid ? 1e-9 : 1e-4;
  settings.iterative_refinement_max_iter = resampled_grid ? 20 : 10;
  settings.max_threads = 1;
  return settings;
}

// Copies a slice of the solution into a matrix. The values must lie row by row from the offset on,
// with one sample's entries next to each other.
RowMajorMatrixXd SolutionBlock(const Eigen::VectorXd& x, Index offset, Index rows, Index cols) {
  return Eigen::Map<const RowMajorMatrixXd>(x.data() + offset, rows, cols);
}

// The cascade state after every sample of window, tail and hold. Condensed
// programmes hold no states past the window, so those are simulated from
// the planned commands instead.
RowMajorMatrixXd AxisStates(const ModalSwitchProgramme& p, const ModalSwitchAxis& axis, const Eigen::VectorXd& x,
                            const RowMajorMatrixXd& positions) {
  const Index total = p.sample_count + p.tail_count + p.terminal_count;
  // Here the states are themselves variables of the programme, so they are read from the solution
  // without simulating.
  if (!p.condensed) return SolutionBlock(x, axis.state_offset, total, axis.state_size);
  RowMajorMatrixXd states(total, axis.state_size);
  Eigen::VectorXd state = axis.initial_state;
  Eigen::VectorXd next(axis.state_size);
  const auto joint = static_cast<Index>(axis.axis);
  for (Index t = 0; t < total; ++t) {
    // Inside the window the command is the planned position; from sample_count on it is already
    // fixed and comes from the programme. Row t holds the state after command t.
    const double command = t < p.sample_count ? positions(t, joint) : p.KnownCommand(axis, t);
    next.noalias() = axis.cascade.a_matrix * state;
    next += axis.cascade.b_matrix.col(0) * command;
    state.swap(next);
    states.row(t) = state.transpose();
  }
  return states;
}

// Evaluates a·x once and derives three maxima from it. Each starts at zero, so satisfied rows
// report 0 and not a negative slack: with bounds 1 and 3, a value of 3.2 counts as 0.2 and a value
// of 2 as nothing.
void FillReportViolations(const ModalSwitchProgramme& p, const Eigen::VectorXd& x,
                          ExplicitModalSwitchQpReport& report) {
  const Eigen::VectorXd values = p.rows.a * x;
  const Eigen::VectorXd& lower = p.rows.lower;
  const Eigen::VectorXd& upper = p.rows.upper;
  double violation = 0.0;
  for (Index i = 0; i < values.size(); ++i) {
    if (std::isfinite(lower[i])) violation = std::max(violation, lower[i] - values[i]);
    if (std::isfinite(upper[i])) violation = std::max(violation, values[i] - upper[i]);
  }
  report.max_constraint_violation = violation;
  double dynamics = 0.0;
  for (std::size_t row : p.dynamics_rows) {
    const auto i = static_cast<Index>(row);
    // A dynamics row is treated as an equation, so the distance to its lower bound alone is its
    // residual, whichever side it misses on.
    dynamics = std::max(dynamics, std::abs(values[i] - lower[i]));
  }
  report.max_modal_dynamics_residual = dynamics;
  double terminal = 0.0;
  for (std::size_t row : p.terminal_rows) {
    const auto i = static_cast<Index>(row);
    // Infinite bounds need no test here: they produce minus infinity, which the maximum discards.
    terminal = std::max({terminal, lower[i] - values[i], values[i] - upper[i]});
  }
  report.max_terminal_residual_bound_violation_rad = terminal;
}

}  // namespace

// A null workspace means no cache is used, and a null native model means the programme is solved
// whole with states taken from the axis cascades. Throws std::invalid_argument for a workspace
// that holds no cache and std::runtime_error when the solver's answer is refused.
ExplicitModalSwitchOptimizationResult SolveModalSwitchProblem(const ExplicitModalSwitchRequest& request,
                                                              bool resampled_grid, ModalSwitchWorkspace* workspace,
                                                              const NativeModalModel* native_model) {
  const Clock::time_point start = Clock::now();
  // Checked ahead of the assembly, so an unusable workspace fails before any work is spent on it.
  if (workspace != nullptr && !workspace->holds_cache()) {
    throw std::invalid_argument("workspace was moved from and holds no solver cache");
  }
  ModalSwitchProgramme p = AssembleModalSwitchProgramme(request, resampled_grid, native_model);
  const Clock::time_point assembled = Clock::now();
  // P is copied because its non-zeros are counted for the report, and the rows are only read
  // because the violations are measured on them later. q is not needed again and is moved.
  native::solver::ConicProblem conic = ConicProgramme(p.P, std::move(p.q), p.rows);
  const Clock::time_point converted = Clock::now();

  const native::solver::Settings settings = SwitchSolverSettings(resampled_grid);
  native::solver::CountedSolverCache* cache =
      workspace != nullptr ? &ModalSwitchWorkspaceAccess::Cache(*workspace) : nullptr;
  const Clock::time_point solve_start = Clock::now();
  // With a native model the joints share no row and no cost, so each is
  // solved as its own programme: to tolerances relative to its own values
  // (solved whole, a joint's rows could be missed by 2e-4 of their bound, as
  // the coarse jerk certificate saw), and the first joint that cannot keep
  // its bound ends the solve (the residual switch's search meets several
  // such durations before a feasible one).
  const native::solver::ProgrammeSolve solve =
      native_model != nullptr ? native::solver::SolveProgrammeByBlocks(std::move(conic), settings, cache)
                              : native::solver::SolveProgramme(std::move(conic), settings, cache);
  const Clock::time_point solve_end = Clock::now();

  const native::solver::Result& solved = solve.result;
  // Each refusal listed here throws, so the solution is read only after kNone.
  switch (native::solver::CheckSolution(solved, p.variable_count)) {
    case native::solver::SolveRefusal::kStatus: {
      std::string message = "Explicit modal switch optimization failed with status " + solved.status;
      // The hint about the terminal bound is added only if the programme has one, as it would
      // mislead otherwise.
      if (p.bound_present) {
        message += "; the configured terminal residual bound may be infeasible with the command constraints";
      }
      throw std::runtime_error(message);
    }
    case native::solver::SolveRefusal::kSolutionSize:
      throw std::runtime_error("Clarabel returned no explicit modal solution: " + solved.status);
    case native::solver::SolveRefusal::kNonFinite:
      throw std::runtime_error("Clarabel returned no explicit modal solution: " + solved.status +
                               " (non-finite values)");
    case native::solver::SolveRefusal::kNone:
      break;
  }
  // A reference into solve, which therefore has to stay alive and unmoved until the report is
  // filled.
  const Eigen::VectorXd& x = solved.solution;

  util::timing::JointTrajectory trajectory =
      ReadMotionPlan(x, p.motion(), p.sample_period_s, request.native_reference.time);

  std::map<std::size_t, RowMajorMatrixXd> states_by_axis;
  std::map<std::size_t, RowMajorMatrixXd> response_by_axis;
  TerminalResidualMetrics metrics;
  for (const ModalSwitchAxis& axis : p.axes) {
    RowMajorMatrixXd states;
    RowMajorMatrixXd response;
    if (native_model != nullptr) {
      native_model->Simulate(axis.axis, x, p.motion(), states, response);
    } else {
      states = AxisStates(p, axis, x, trajectory.positions);
      // One sample per row times the transposed output row gives a single column with one response
      // per sample.
      response = states * axis.cascade.c_matrix.transpose();
    }
    const double target = p.u_end[static_cast<Index>(axis.axis)];
    // The watched samples are the last ones of the response. Their number comes from the axis's
    // own terminal data when it has native data, otherwise from the count shared by the programme.
    const Index watched = axis.native != nullptr ? axis.native->terminal_known.size() : p.terminal_count;
    // Has to run before the response is moved into its map below.
    metrics.Record(axis.axis, response.bottomRows(watched).array() - target, axis.amplitude_rad);
    states_by_axis[axis.axis] = std::move(states);
    response_by_axis[axis.axis] = std::move(response);
  }

  ExplicitModalSwitchQpReport report;
  report.status = solved.status;
  // The solver minimises only ½·xᵀPx + qᵀx, so the constant part of the cost is added back here.
  if (solved.objective_value) report.objective_value = *solved.objective_value + p.c;
  report.assembly_time_s = SecondsBetween(start, assembled);
  report.conic_conversion_time_s = SecondsBetween(assembled, converted);
  report.solve_time_s = SecondsBetween(solve_start, solve_end);
  report.solver_setup_time_s = solved.setup_time_s;
  report.solver_iteration_time_s = solved.solve_wall_time_s;
  report.solver_cache_hit = solve.cache.hit;
  report.solver_update_time_s = solved.update_time_s;
  report.solver_cache_hits = static_cast<std::size_t>(solve.cache.hits);
  report.solver_cache_misses = static_cast<std::size_t>(solve.cache.misses);
  report.solver_cache_entry_count = static_cast<std::size_t>(solve.cache.entry_count);
  report.solver_cache_estimated_bytes = static_cast<std::size_t>(solve.cache.estimated_bytes);
  report.variable_count = static_cast<std::size_t>(p.variable_count);
  report.constraint_count = static_cast<std::size_t>(p.row_count);
  report.quadratic_nonzeros = static_cast<std::size_t>(p.P.nonZeros());
  // Counted on the two-sided rows: a row with two distinct finite bounds counts once, although the
  // solver receives it twice.
  report.constraint_nonzeros = static_cast<std::size_t>(p.rows.a.nonZeros());
  // Two compressed matrices with 4-byte indices: each has variable_count + 1 column starts, and
  // each non-zero takes 12 bytes, an index and a double. With 10 variables and 20 + 30 non-zeros
  // this gives 4·(22 + 150) = 688 bytes.
  report.matrix_storage_bytes =
      4 * (2 * (report.variable_count + 1) + 3 * (report.quadratic_nonzeros + report.constraint_nonzeros));
  FillReportViolations(p, x, report);

  // Taken before the maps inside metrics are moved into the result.
  const double average_peak_rad = metrics.AveragePeakRad();
  return ExplicitModalSwitchOptimizationResult{
      std::move(trajectory),
      std::move(states_by_axis),
      std::move(response_by_axis),
      std::move(metrics.residual_by_axis_rad),
      std::move(metrics.rms_by_axis_rad),
      std::move(metrics.peak_by_axis_rad),
      metrics.normalized_energy,
      metrics.largest_peak_rad,
      average_peak_rad,
      std::move(report)};
}

}  // namespace detail

// Without a modes schedule the request is solved directly. With one, a native model is built on
// the reference's own time samples and lives on this stack frame for the whole solve. Both paths
// use the settings for a grid that is not resampled.
ExplicitModalSwitchOptimizationResult SolveExplicitModalSwitchTrajectory(const ExplicitModalSwitchRequest& request,
                                                                         ModalSwitchWorkspace* workspace) {
  if (request.modes_schedule_by_axis.empty()) return detail::SolveModalSwitchProblem(request, false, workspace);
  const detail::NativeModalModel model = detail::BuildNativeModalModel(request, request.native_reference.time);
  return detail::SolveModalSwitchProblem(request, false, workspace, &model);
}

}  // namespace vantrel::control::shaper
