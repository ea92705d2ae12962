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

#include "docs/residual_result_docs.h"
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

// Each def_readonly passes a pointer to member, so a read fetches the stored field and computes
// nothing. The Python name, the member and the doc constant are three separate spellings that must
// agree. Two fields of one type can be swapped without a compile error, and Python would then get
// the wrong number under a plausible name. Near twins need the most care: solver_cache_hit and
// solver_cache_hits are different fields, as are the several planning, preparation, assembly and
// solve times.
void BindCandidate(py::module_& shaper) {
  using C = ResidualSwitchCandidateDiagnostics;
  namespace doc = docs::candidate_diagnostics;
  // There is no py::init, so calling the class from Python raises TypeError and records come only
  // from native code. def_readonly installs no setter, so assigning to a field raises
  // AttributeError, and py::is_final refuses subclasses.
  py::class_<C>(shaper, "ResidualSwitchCandidateDiagnostics", doc::kClass, py::is_final())
      .def_readonly("duration_samples", &C::duration_samples, doc::kDurationSamples)
      .def_readonly("switch_start_index", &C::switch_start_index, doc::kSwitchStartIndex)
      .def_readonly("peak_jerk_rad_s3", &C::peak_jerk_rad_s3, doc::kPeakJerkRadS3)
      .def_readonly("switch_start_acceleration_jump_rad_s2", &C::switch_start_acceleration_jump_rad_s2,
                    doc::kSwitchStartAccelerationJumpRadS2)
      .def_readonly("attach_acceleration_jump_rad_s2", &C::attach_acceleration_jump_rad_s2,
                    doc::kAttachAccelerationJumpRadS2)
      .def_readonly("acceleration_limit_margin_rad_s2", &C::acceleration_limit_margin_rad_s2,
                    doc::kAccelerationLimitMarginRadS2)
      .def_readonly("velocity_limit_margin_rad_s", &C::velocity_limit_margin_rad_s, doc::kVelocityLimitMarginRadS)
      .def_readonly("extra_duration_fraction", &C::extra_duration_fraction, doc::kExtraDurationFraction)
      .def_readonly("normalized_terminal_residual_energy", &C::normalized_terminal_residual_energy,
                    doc::kNormalizedTerminalResidualEnergy)
      .def_readonly("terminal_rms_residual_by_axis_rad", &C::terminal_rms_residual_by_axis_rad,
                    doc::kTerminalRmsResidualByAxisRad)
      .def_readonly("terminal_peak_residual_by_axis_rad", &C::terminal_peak_residual_by_axis_rad,
                    doc::kTerminalPeakResidualByAxisRad)
      .def_readonly("smoothness_rejection_reason", &C::smoothness_rejection_reason, doc::kSmoothnessRejectionReason)
      // The member itself, not an enumeration object viewing the record.
      .def_property_readonly(
          "source", [](const C& c) { return c.source; }, doc::kSource)
      .def_readonly("optimization_sample_count", &C::optimization_sample_count, doc::kOptimizationSampleCount)
      .def_readonly("qp_variable_count", &C::qp_variable_count, doc::kQpVariableCount)
      .def_readonly("qp_constraint_count", &C::qp_constraint_count, doc::kQpConstraintCount)
      .def_readonly("qp_matrix_storage_bytes", &C::qp_matrix_storage_bytes, doc::kQpMatrixStorageBytes)
      .def_readonly("native_sample_count", &C::native_sample_count, doc::kNativeSampleCount)
      .def_readonly("planning_time_s", &C::planning_time_s, doc::kPlanningTimeS)
      .def_readonly("preparation_time_s", &C::preparation_time_s, doc::kPreparationTimeS)
      .def_readonly("assembly_time_s", &C::assembly_time_s, doc::kAssemblyTimeS)
      .def_readonly("conic_conversion_time_s", &C::conic_conversion_time_s, doc::kConicConversionTimeS)
      .def_readonly("solve_time_s", &C::solve_time_s, doc::kSolveTimeS)
      .def_readonly("solver_setup_time_s", &C::solver_setup_time_s, doc::kSolverSetupTimeS)
      .def_readonly("solver_iteration_time_s", &C::solver_iteration_time_s, doc::kSolverIterationTimeS)
      .def_readonly("solver_cache_hit", &C::solver_cache_hit, doc::kSolverCacheHit)
      .def_readonly("solver_update_time_s", &C::solver_update_time_s, doc::kSolverUpdateTimeS)
      .def_readonly("solver_cache_hits", &C::solver_cache_hits, doc::kSolverCacheHits)
      .def_readonly("solver_cache_misses", &C::solver_cache_misses, doc::kSolverCacheMisses)
      .def_readonly("solver_cache_entry_count", &C::solver_cache_entry_count, doc::kSolverCacheEntryCount)
      .def_readonly("solver_cache_estimated_bytes", &C::solver_cache_estimated_bytes, doc::kSolverCacheEstimatedBytes)
      .def_readonly("reconstruction_and_validation_time_s", &C::reconstruction_and_validation_time_s,
                    doc::kReconstructionAndValidationTimeS)
      .def_readonly("position_limit_margin_rad", &C::position_limit_margin_rad, doc::kPositionLimitMarginRad)
      .def_readonly("jerk_limit_margin_rad_s3", &C::jerk_limit_margin_rad_s3, doc::kJerkLimitMarginRadS3)
      .def_readonly("continuous_jerk_limit_margin_rad_s3", &C::continuous_jerk_limit_margin_rad_s3,
                    doc::kContinuousJerkLimitMarginRadS3)
      .def_readonly("predicted_peak_residual_by_axis_rad", &C::predicted_peak_residual_by_axis_rad,
                    doc::kPredictedPeakResidualByAxisRad);
}

// The alias doc is local to each Bind function and names a different namespace in each.
// duration_samples here therefore takes its text from attempt_diagnostics, although the candidate
// record has a field and a constant of the same names. A binding line moved between these
// functions needs its constant in the new namespace too.
void BindAttempt(py::module_& shaper) {
  using A = ResidualSwitchAttemptDiagnostics;
  namespace doc = docs::attempt_diagnostics;
  // All four fields describe one attempt and are read straight from the record. The binding does
  // not check ordinal against any list, so it passes on whatever number was stored.
  py::class_<A>(shaper, "ResidualSwitchAttemptDiagnostics", doc::kClass, py::is_final())
      .def_readonly("duration_samples", &A::duration_samples, doc::kDurationSamples)
      .def_readonly("coarse_period_s", &A::coarse_period_s, doc::kCoarsePeriodS)
      .def_readonly("status", &A::status, doc::kStatus)
      .def_readonly("ordinal", &A::ordinal, doc::kOrdinal);
}

// The record stores natural_frequency_rad_s and frequency_hz as separate fields, and both are
// passed through without conversion. Since one hertz is 2*pi rad/s, a mode at 10 Hz corresponds to
// about 62.8 rad/s. Native code that fills one field must fill the other to match, because nothing
// here derives or compares them.
void BindFallbackModes(py::module_& shaper) {
  using M = ResidualFallbackModalDiagnostics;
  namespace doc = docs::fallback_mode_diagnostics;
  // As with the other records, Python can neither build nor alter one of these, so the values read
  // are those the native code stored.
  py::class_<M>(shaper, "ResidualFallbackModalDiagnostics", doc::kClass, py::is_final())
      .def_readonly("axis", &M::axis, doc::kAxis)
      .def_readonly("natural_frequency_rad_s", &M::natural_frequency_rad_s, doc::kNaturalFrequencyRadS)
      .def_readonly("frequency_hz", &M::frequency_hz, doc::kFrequencyHz)
      .def_readonly("damping_ratio", &M::damping_ratio, doc::kDampingRatio)
      .def_readonly("samples_per_cycle", &M::samples_per_cycle, doc::kSamplesPerCycle)
      .def_readonly("flags", &M::flags, doc::kFlags);
}

// Reading a list field builds a new Python list, so appending to it or sorting it leaves the
// record as it was. The record elements in that list still point into the native vector's storage.
// After c = d.candidates[0], both the list and the name d can go, because c keeps the record
// itself alive. This holds only while the vector is neither resized nor replaced, so a binding
// that changed one of these fields after handing it out would leave such references dangling.
void BindSearch(py::module_& shaper) {
  using D = ResidualSwitchSearchDiagnostics;
  namespace doc = docs::search_diagnostics;
  // List fields rely on the conversions from pybind11/stl.h. Without that include the code would
  // still compile, but reading a std::vector field would raise TypeError for an unregistered type.
  // Similar names are again distinct fields: fallback_reason and fallback_reasons, or attempts,
  // attempt_outcomes and attempt_details.
  py::class_<D>(shaper, "ResidualSwitchSearchDiagnostics", doc::kClass, py::is_final())
      .def_readonly("attempts", &D::attempts, doc::kAttempts)
      .def_readonly("seed_duration_samples", &D::seed_duration_samples, doc::kSeedDurationSamples)
      .def_readonly("selected_candidate", &D::selected_candidate, doc::kSelectedCandidate)
      .def_readonly("candidates", &D::candidates, doc::kCandidates)
      .def_readonly("fallback_reasons", &D::fallback_reasons, doc::kFallbackReasons)
      .def_readonly("attempted_duration_samples", &D::attempted_duration_samples, doc::kAttemptedDurationSamples)
      .def_readonly("attempt_outcomes", &D::attempt_outcomes, doc::kAttemptOutcomes)
      .def_readonly("selected_candidate_ordinal", &D::selected_candidate_ordinal, doc::kSelectedCandidateOrdinal)
      .def_readonly("adaptive_feasibility_time_s", &D::adaptive_feasibility_time_s, doc::kAdaptiveFeasibilityTimeS)
      .def_readonly("candidate_scan_time_s", &D::candidate_scan_time_s, doc::kCandidateScanTimeS)
      .def_readonly("plain_shaping_peak_residual_by_axis_rad", &D::plain_shaping_peak_residual_by_axis_rad,
                    doc::kPlainShapingPeakResidualByAxisRad)
      .def_readonly("window_solve_time_s", &D::window_solve_time_s, doc::kWindowSolveTimeS)
      .def_readonly("window_deadline_s", &D::window_deadline_s, doc::kWindowDeadlineS)
      .def_readonly("window_deadline_margin_s", &D::window_deadline_margin_s, doc::kWindowDeadlineMarginS)
      .def_readonly("window_timing_qualified", &D::window_timing_qualified, doc::kWindowTimingQualified)
      .def_readonly("fallback_action", &D::fallback_action, doc::kFallbackAction)
      .def_readonly("fallback_reason", &D::fallback_reason, doc::kFallbackReason)
      .def_readonly("failure_stage", &D::failure_stage, doc::kFailureStage)
      .def_readonly("fallback_detail", &D::fallback_detail, doc::kFallbackDetail)
      .def_readonly("attempt_details", &D::attempt_details, doc::kAttemptDetails)
      .def_readonly("attach_point_modes", &D::attach_point_modes, doc::kAttachPointModes)
      .def_readonly("cascade_sample_period_s", &D::cascade_sample_period_s, doc::kCascadeSamplePeriodS)
      .def_readonly("cascade_spectral_radius", &D::cascade_spectral_radius, doc::kCascadeSpectralRadius);
}

}  // namespace

// Registers the leaf records first, then the records that contain them. pybind11 writes a getter's
// signature text at the moment it is defined, and a class not yet registered appears there under
// its C++ name. Reading a field is less strict: the class need only be registered by the time of
// the read. Registering any of these classes a second time fails on import, so this function must
// run once per module.
void BindResidualSwitchResults(py::module_& shaper) {
  BindCandidate(shaper);
  BindAttempt(shaper);
  BindFallbackModes(shaper);
  // Comes after the three record types so that they already have Python names when the search
  // record's getters are defined.
  BindSearch(shaper);
  namespace doc = docs::switch_result;
  using S = ResidualSwitchSolution;
  // The solution is bound before the plan result for the same reason. A trajectory reached through
  // it belongs to the solution and is not a separate copy, so code that needs one to change must
  // copy it first.
  py::class_<S>(shaper, "ResidualSwitchSolution", doc::kSolutionClass, py::is_final())
      .def_readonly("start_index", &S::start_index, doc::kStartIndex)
      .def_readonly("trajectory", &S::trajectory, doc::kTrajectory);
  using R = ResidualSwitchPlanResult;
  // The class keeps pybind11's default std::unique_ptr holder, which is what lets the planner's
  // plan method return a std::unique_ptr and pass ownership to Python. Changing the holder here
  // would break that return. References chain: a record taken from result.diagnostics keeps the
  // diagnostics object alive, and that in turn keeps the whole result alive.
  py::class_<R>(shaper, "ResidualSwitchPlanResult", doc::kPlanResultClass, py::is_final())
      .def_readonly("solution", &R::solution, doc::kSolution)
      .def_readonly("diagnostics", &R::diagnostics, doc::kDiagnostics);
}

}  // namespace vantrel::bindings
