// control.shaper.ResidualSwitchCandidateDiagnostics,
// ResidualSwitchAttemptDiagnostics, ResidualFallbackModalDiagnostics,
// ResidualSwitchSearchDiagnostics, ResidualSwitchSolution and
// ResidualSwitchPlanResult: what a residual switch search reports, read-only.
//
// A plan result or a diagnostics copy is owned by its Python object and never
// changes afterwards, so nested records are handed out as references into it
// (lists of records too, element by element), each keeping the owner alive;
// plain values are converted anew on every read.

#include <pybind11/stl.h>

#include "residual_bindings.h"
#include "vantrel/control/shaper/residual_switch_diagnostics.h"
#include "vantrel/control/shaper/residual_switch_plan_result.h"

namespace vantrel::bindings {
namespace {

using control::shaper::ResidualFallbackModalDiagnostics;
using control::shaper::ResidualSwitchAttemptDiagnostics;
using control::shaper::ResidualSwitchCandidateDiagnostics;
using control::shaper::ResidualSwitchPlanResult;
using control::shaper::ResidualSwitchSearchDiagnostics;
using control::shaper::ResidualSwitchSolution;

void BindCandidate(py::module_& shaper) {
  using C = ResidualSwitchCandidateDiagnostics;
  py::class_<C>(shaper, "ResidualSwitchCandidateDiagnostics", py::is_final())
      .def_readonly("duration_samples", &C::duration_samples)
      .def_readonly("switch_start_index", &C::switch_start_index)
      .def_readonly("peak_jerk_rad_s3", &C::peak_jerk_rad_s3)
      .def_readonly("switch_start_acceleration_jump_rad_s2", &C::switch_start_acceleration_jump_rad_s2)
      .def_readonly("attach_acceleration_jump_rad_s2", &C::attach_acceleration_jump_rad_s2)
      .def_readonly("acceleration_limit_margin_rad_s2", &C::acceleration_limit_margin_rad_s2)
      .def_readonly("velocity_limit_margin_rad_s", &C::velocity_limit_margin_rad_s)
      .def_readonly("extra_duration_fraction", &C::extra_duration_fraction)
      .def_readonly("normalized_terminal_residual_energy", &C::normalized_terminal_residual_energy)
      .def_readonly("terminal_rms_residual_by_axis_rad", &C::terminal_rms_residual_by_axis_rad)
      .def_readonly("terminal_peak_residual_by_axis_rad", &C::terminal_peak_residual_by_axis_rad)
      .def_readonly("smoothness_rejection_reason", &C::smoothness_rejection_reason)
      // The member itself, not an enumeration object viewing the record.
      .def_property_readonly("source", [](const C& c) { return c.source; })
      .def_readonly("optimization_sample_count", &C::optimization_sample_count)
      .def_readonly("qp_variable_count", &C::qp_variable_count)
      .def_readonly("qp_constraint_count", &C::qp_constraint_count)
      .def_readonly("qp_matrix_storage_bytes", &C::qp_matrix_storage_bytes)
      .def_readonly("native_sample_count", &C::native_sample_count)
      .def_readonly("planning_time_s", &C::planning_time_s)
      .def_readonly("preparation_time_s", &C::preparation_time_s)
      .def_readonly("assembly_time_s", &C::assembly_time_s)
      .def_readonly("conic_conversion_time_s", &C::conic_conversion_time_s)
      .def_readonly("solve_time_s", &C::solve_time_s)
      .def_readonly("solver_setup_time_s", &C::solver_setup_time_s)
      .def_readonly("solver_iteration_time_s", &C::solver_iteration_time_s)
      .def_readonly("solver_cache_hit", &C::solver_cache_hit)
      .def_readonly("solver_update_time_s", &C::solver_update_time_s)
      .def_readonly("solver_cache_hits", &C::solver_cache_hits)
      .def_readonly("solver_cache_misses", &C::solver_cache_misses)
      .def_readonly("solver_cache_entry_count", &C::solver_cache_entry_count)
      .def_readonly("solver_cache_estimated_bytes", &C::solver_cache_estimated_bytes)
      .def_readonly("reconstruction_and_validation_time_s", &C::reconstruction_and_validation_time_s)
      .def_readonly("position_limit_margin_rad", &C::position_limit_margin_rad)
      .def_readonly("jerk_limit_margin_rad_s3", &C::jerk_limit_margin_rad_s3)
      .def_readonly("continuous_jerk_limit_margin_rad_s3", &C::continuous_jerk_limit_margin_rad_s3);
}

void BindAttempt(py::module_& shaper) {
  using A = ResidualSwitchAttemptDiagnostics;
  py::class_<A>(shaper, "ResidualSwitchAttemptDiagnostics", py::is_final())
      .def_readonly("duration_samples", &A::duration_samples)
      .def_readonly("coarse_period_s", &A::coarse_period_s)
      .def_readonly("status", &A::status)
      .def_readonly("ordinal", &A::ordinal);
}

void BindFallbackModes(py::module_& shaper) {
  using M = ResidualFallbackModalDiagnostics;
  py::class_<M>(shaper, "ResidualFallbackModalDiagnostics", py::is_final())
      .def_readonly("axis", &M::axis)
      .def_readonly("natural_frequency_rad_s", &M::natural_frequency_rad_s)
      .def_readonly("frequency_hz", &M::frequency_hz)
      .def_readonly("damping_ratio", &M::damping_ratio)
      .def_readonly("samples_per_cycle", &M::samples_per_cycle)
      .def_readonly("flags", &M::flags);
}

void BindSearch(py::module_& shaper) {
  using D = ResidualSwitchSearchDiagnostics;
  py::class_<D>(shaper, "ResidualSwitchSearchDiagnostics", py::is_final())
      .def_readonly("attempts", &D::attempts)
      .def_readonly("seed_duration_samples", &D::seed_duration_samples)
      .def_readonly("selected_candidate", &D::selected_candidate)
      .def_readonly("candidates", &D::candidates)
      .def_readonly("fallback_reasons", &D::fallback_reasons)
      .def_readonly("attempted_duration_samples", &D::attempted_duration_samples)
      .def_readonly("attempt_outcomes", &D::attempt_outcomes)
      .def_readonly("selected_candidate_ordinal", &D::selected_candidate_ordinal)
      .def_readonly("adaptive_feasibility_time_s", &D::adaptive_feasibility_time_s)
      .def_readonly("candidate_scan_time_s", &D::candidate_scan_time_s)
      .def_readonly("window_solve_time_s", &D::window_solve_time_s)
      .def_readonly("window_deadline_s", &D::window_deadline_s)
      .def_readonly("window_deadline_margin_s", &D::window_deadline_margin_s)
      .def_readonly("window_timing_qualified", &D::window_timing_qualified)
      .def_readonly("fallback_action", &D::fallback_action)
      .def_readonly("fallback_reason", &D::fallback_reason)
      .def_readonly("failure_stage", &D::failure_stage)
      .def_readonly("fallback_detail", &D::fallback_detail)
      .def_readonly("attempt_details", &D::attempt_details)
      .def_readonly("attach_point_modes", &D::attach_point_modes)
      .def_readonly("cascade_sample_period_s", &D::cascade_sample_period_s)
      .def_readonly("cascade_spectral_radius", &D::cascade_spectral_radius);
}

}  // namespace

void BindResidualSwitchResults(py::module_& shaper) {
  BindCandidate(shaper);
  BindAttempt(shaper);
  BindFallbackModes(shaper);
  BindSearch(shaper);
  using S = ResidualSwitchSolution;
  py::class_<S>(shaper, "ResidualSwitchSolution", py::is_final())
      .def_readonly("start_index", &S::start_index)
      .def_readonly("trajectory", &S::trajectory);
  using R = ResidualSwitchPlanResult;
  py::class_<R>(shaper, "ResidualSwitchPlanResult", py::is_final())
      .def_readonly("solution", &R::solution)
      .def_readonly("diagnostics", &R::diagnostics);
}

}  // namespace vantrel::bindings
