// control.shaper.DiscreteModalCascade, ExplicitModalSwitchQpReport,
// ExplicitModalSwitchOptimizationResult and
// ResampledExplicitModalSwitchOptimizationResult: results Python only reads.
//
// Nothing can change these records from Python, so attributes may refer to
// their storage: matrices come back as read-only views and nested records
// as references, each keeping its owner alive.

#include <pybind11/stl.h>

#include <cstddef>
#include <map>
#include <stdexcept>

#include "docs/modal_switch_docs.h"
#include "trajopt_bindings.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/control/shaper/discrete_modal_cascade.h"
#include "vantrel/control/shaper/resampled_explicit_modal_switch.h"

namespace vantrel::bindings {
namespace {

using control::shaper::DiscreteModalCascade;
using control::shaper::ExplicitModalSwitchOptimizationResult;
using control::shaper::ExplicitModalSwitchQpReport;
using control::shaper::ResampledExplicitModalSwitchOptimizationResult;
using native::RowMajorMatrixXd;
using MatrixByAxis = std::map<std::size_t, RowMajorMatrixXd>;

// A matrix field of the record held by `self`, as a read-only view.
template <typename Record>
auto MatrixView(RowMajorMatrixXd Record::*field) {
  // Takes the Python object instead of the record, because the view needs an owner to keep alive.
  // The cast must yield a reference: a copied record would die at the end of the call and leave
  // the view pointing at freed memory.
  return [field](py::object self) { return ReadOnlyView(self.cast<const Record&>().*field, self); };
}

// Each read builds a new dict, with axes in ascending order as std::map stores them, but the
// arrays in it share the record's storage. Changing the dict therefore leaves the record alone.
template <typename Record>
auto ViewsByAxis(MatrixByAxis Record::*field) {
  return [field](py::object self) {
    py::dict views;
    // Every view gets `self` as its own owner, so one array taken out of the dict stays valid
    // after the dict and the caller's reference to the record are gone.
    for (const auto& [axis, matrix] : self.cast<const Record&>().*field) views[py::int_(axis)] = ReadOnlyView(matrix, self);
    return views;
  };
}

// One new writeable 1-D array per axis from its one-column matrix.
template <typename Record>
auto ColumnsByAxis(MatrixByAxis Record::*field) {
  // A plain record reference is enough here, unlike in ViewsByAxis: the arrays are copies and need
  // no owner.
  return [field](const Record& record) {
    py::dict columns;
    for (const auto& [axis, matrix] : record.*field) {
      // A 50 by 1 matrix becomes an array of length 50, while 50 by 2 raises. The test runs axis
      // by axis, and one failing axis discards the columns already collected, so Python never sees
      // a partial dict.
      if (matrix.cols() != 1) throw std::runtime_error("modal response arrays must contain one column");
      // Constructing a VectorXd copies the column out of the record; the temporary can then be
      // moved into the array without touching the record's matrix.
      columns[py::int_(axis)] = MoveToArray(Eigen::VectorXd(matrix.col(0)));
    }
    return columns;
  };
}

// No constructor is bound, so Python obtains cascades only from C++ functions that return one. The
// matrices go through MatrixView and share the cascade's memory, while the sample period is
// converted to a new Python float on each read.
void BindCascade(py::module_& shaper) {
  using C = DiscreteModalCascade;
  namespace doc = docs::modal_cascade;
  py::class_<C>(shaper, "DiscreteModalCascade", doc::kClass, py::is_final())
      .def_property_readonly("modes_rad_s", MatrixView(&C::modes_rad_s), doc::kModesRadS)
      .def_readonly("sample_period_s", &C::sample_period_s, doc::kSamplePeriodS)
      .def_property_readonly("a_matrix", MatrixView(&C::a_matrix), doc::kAMatrix)
      .def_property_readonly("b_matrix", MatrixView(&C::b_matrix), doc::kBMatrix)
      .def_property_readonly("c_matrix", MatrixView(&C::c_matrix), doc::kCMatrix)
      .def_property_readonly("d_matrix", MatrixView(&C::d_matrix), doc::kDMatrix);
}

// Has no constructor either; Python reaches a report through the `report` attribute of a result.
// Name, member pointer and text are paired by hand in each entry, and swapping two members of the
// same type would still compile, so check all three when adding a field.
void BindReport(py::module_& shaper) {
  using R = ExplicitModalSwitchQpReport;
  namespace doc = docs::modal_switch_report;
  py::class_<R>(shaper, "ExplicitModalSwitchQpReport", doc::kClass, py::is_final())
      .def_readonly("status", &R::status, doc::kStatus)
      .def_readonly("objective_value", &R::objective_value, doc::kObjectiveValue)
      .def_readonly("assembly_time_s", &R::assembly_time_s, doc::kAssemblyTimeS)
      .def_readonly("conic_conversion_time_s", &R::conic_conversion_time_s, doc::kConicConversionTimeS)
      .def_readonly("solve_time_s", &R::solve_time_s, doc::kSolveTimeS)
      .def_readonly("solver_setup_time_s", &R::solver_setup_time_s, doc::kSolverSetupTimeS)
      .def_readonly("solver_iteration_time_s", &R::solver_iteration_time_s, doc::kSolverIterationTimeS)
      .def_readonly("solver_cache_hit", &R::solver_cache_hit, doc::kSolverCacheHit)
      .def_readonly("solver_update_time_s", &R::solver_update_time_s, doc::kSolverUpdateTimeS)
      .def_readonly("solver_cache_hits", &R::solver_cache_hits, doc::kSolverCacheHits)
      .def_readonly("solver_cache_misses", &R::solver_cache_misses, doc::kSolverCacheMisses)
      .def_readonly("solver_cache_entry_count", &R::solver_cache_entry_count, doc::kSolverCacheEntryCount)
      .def_readonly("solver_cache_estimated_bytes", &R::solver_cache_estimated_bytes, doc::kSolverCacheEstimatedBytes)
      .def_readonly("variable_count", &R::variable_count, doc::kVariableCount)
      .def_readonly("constraint_count", &R::constraint_count, doc::kConstraintCount)
      .def_readonly("quadratic_nonzeros", &R::quadratic_nonzeros, doc::kQuadraticNonzeros)
      .def_readonly("constraint_nonzeros", &R::constraint_nonzeros, doc::kConstraintNonzeros)
      .def_readonly("matrix_storage_bytes", &R::matrix_storage_bytes, doc::kMatrixStorageBytes)
      .def_readonly("max_constraint_violation", &R::max_constraint_violation, doc::kMaxConstraintViolation)
      .def_readonly("max_modal_dynamics_residual", &R::max_modal_dynamics_residual, doc::kMaxModalDynamicsResidual)
      .def_readonly("max_terminal_residual_bound_violation_rad", &R::max_terminal_residual_bound_violation_rad,
                    doc::kMaxTerminalResidualBoundViolationRad);
}

// The terminal residual fields both results carry, in their record order;
// `Doc` holds the result's texts of them.
template <typename R, typename Doc>
void DefineTerminalResiduals(py::class_<R>& result) {
  // `Doc` is a type, not a namespace, because a namespace cannot be a template argument; each
  // result therefore supplies its texts as doc::TerminalResiduals. The member pointers are
  // resolved per `R`, so a result lacking one of these fields fails to compile.
  result
      .def_property_readonly("terminal_residual_by_axis_rad", ColumnsByAxis(&R::terminal_residual_by_axis_rad),
                             Doc::kTerminalResidualByAxisRad)
      .def_readonly("terminal_rms_residual_by_axis_rad", &R::terminal_rms_residual_by_axis_rad,
                    Doc::kTerminalRmsResidualByAxisRad)
      .def_readonly("terminal_peak_residual_by_axis_rad", &R::terminal_peak_residual_by_axis_rad,
                    Doc::kTerminalPeakResidualByAxisRad)
      .def_readonly("normalized_terminal_residual_energy", &R::normalized_terminal_residual_energy,
                    Doc::kNormalizedTerminalResidualEnergy)
      .def_readonly("max_terminal_residual_rad", &R::max_terminal_residual_rad, Doc::kMaxTerminalResidualRad)
      .def_readonly("average_terminal_residual_rad", &R::average_terminal_residual_rad,
                    Doc::kAverageTerminalResidualRad);
}

// The class object is kept in a variable so that the shared residual attributes can be added in
// the middle, between the modal responses and the report.
void BindResult(py::module_& shaper) {
  using R = ExplicitModalSwitchOptimizationResult;
  // def_readonly hands out nested records by reference, keeping `self` alive.
  namespace doc = docs::modal_switch_result;
  py::class_<R> result(shaper, "ExplicitModalSwitchOptimizationResult", doc::kClass, py::is_final());
  // The two modal maps behave differently in Python: the states are read-only views that keep the
  // result alive, the responses are fresh writeable copies. Writing to a response array changes
  // neither the record nor the next read of the attribute.
  result.def_readonly("trajectory", &R::trajectory, doc::kTrajectory)
      .def_property_readonly("modal_states_by_axis", ViewsByAxis(&R::modal_states_by_axis), doc::kModalStatesByAxis)
      .def_property_readonly("modal_response_by_axis_rad", ColumnsByAxis(&R::modal_response_by_axis_rad),
                             doc::kModalResponseByAxisRad);
  // The template arguments are written out because `Doc` appears in no function parameter and
  // cannot be deduced.
  DefineTerminalResiduals<R, doc::TerminalResiduals>(result);
  result.def_readonly("report", &R::report, doc::kReport);
}

// `coarse_result` is a reference into the resampled result, so keeping only that attribute still
// holds the whole outer record in memory.
void BindResampledResult(py::module_& shaper) {
  using R = ResampledExplicitModalSwitchOptimizationResult;
  namespace doc = docs::resampled_switch_result;
  py::class_<R> result(shaper, "ResampledExplicitModalSwitchOptimizationResult", doc::kClass, py::is_final());
  result.def_readonly("trajectory", &R::trajectory, doc::kTrajectory)
      .def_readonly("coarse_result", &R::coarse_result, doc::kCoarseResult);
  // Adds the same attribute names as on the plain result, read from this record's own fields and
  // not from `coarse_result`, so code that reads terminal residuals works with either class.
  DefineTerminalResiduals<R, doc::TerminalResiduals>(result);
  // The requested and the used optimization frequency are separate fields; read the second for the
  // rate that the record reports as used. The last entry binds a member function as a property, so
  // Python reads it without parentheses and it is evaluated again at each access.
  result.def_readonly("requested_optimization_frequency_hz", &R::requested_optimization_frequency_hz,
                      doc::kRequestedOptimizationFrequencyHz)
      .def_readonly("optimization_frequency_hz", &R::optimization_frequency_hz, doc::kOptimizationFrequencyHz)
      .def_readonly("preparation_time_s", &R::preparation_time_s, doc::kPreparationTimeS)
      .def_readonly("reconstruction_and_validation_time_s", &R::reconstruction_and_validation_time_s,
                    doc::kReconstructionAndValidationTimeS)
      .def_readonly("total_time_s", &R::total_time_s, doc::kTotalTimeS)
      .def_readonly("max_position_limit_violation_rad", &R::max_position_limit_violation_rad,
                    doc::kMaxPositionLimitViolationRad)
      .def_readonly("max_velocity_limit_violation_rad_per_s", &R::max_velocity_limit_violation_rad_per_s,
                    doc::kMaxVelocityLimitViolationRadPerS)
      .def_readonly("max_acceleration_limit_violation_rad_per_s2", &R::max_acceleration_limit_violation_rad_per_s2,
                    doc::kMaxAccelerationLimitViolationRadPerS2)
      .def_readonly("max_jerk_limit_violation_rad_per_s3", &R::max_jerk_limit_violation_rad_per_s3,
                    doc::kMaxJerkLimitViolationRadPerS3)
      .def_readonly("continuous_jerk_limit_margin_rad_per_s3", &R::continuous_jerk_limit_margin_rad_per_s3,
                    doc::kContinuousJerkLimitMarginRadPerS3)
      .def_readonly("max_terminal_residual_bound_violation_rad", &R::max_terminal_residual_bound_violation_rad,
                    doc::kMaxTerminalResidualBoundViolationRad)
      .def_property_readonly("native_constraints_satisfied", &R::NativeConstraintsSatisfied,
                             doc::kNativeConstraintsSatisfied);
}

}  // namespace

// Nested classes come before the classes that hold them: the report before the result, and the
// result before the resampled one. In the reverse order the getters' signatures would show C++
// type names, as these are written at registration. The cascade stands apart from the other three.
void BindModalSwitchRecords(py::module_& shaper) {
  BindCascade(shaper);
  BindReport(shaper);
  BindResult(shaper);
  BindResampledResult(shaper);
}

}  // namespace vantrel::bindings
