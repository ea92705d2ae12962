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
  return [field](py::object self) { return ReadOnlyView(self.cast<const Record&>().*field, self); };
}

template <typename Record>
auto ViewsByAxis(MatrixByAxis Record::*field) {
  return [field](py::object self) {
    py::dict views;
    for (const auto& [axis, matrix] : self.cast<const Record&>().*field) views[py::int_(axis)] = ReadOnlyView(matrix, self);
    return views;
  };
}

// One new writeable 1-D array per axis from its one-column matrix.
template <typename Record>
auto ColumnsByAxis(MatrixByAxis Record::*field) {
  return [field](const Record& record) {
    py::dict columns;
    for (const auto& [axis, matrix] : record.*field) {
      if (matrix.cols() != 1) throw std::runtime_error("modal response arrays must contain one column");
      columns[py::int_(axis)] = MoveToArray(Eigen::VectorXd(matrix.col(0)));
    }
    return columns;
  };
}

void BindCascade(py::module_& shaper) {
  using C = DiscreteModalCascade;
  py::class_<C>(shaper, "DiscreteModalCascade", py::is_final())
      .def_property_readonly("modes_rad_s", MatrixView(&C::modes_rad_s))
      .def_readonly("sample_period_s", &C::sample_period_s)
      .def_property_readonly("a_matrix", MatrixView(&C::a_matrix))
      .def_property_readonly("b_matrix", MatrixView(&C::b_matrix))
      .def_property_readonly("c_matrix", MatrixView(&C::c_matrix))
      .def_property_readonly("d_matrix", MatrixView(&C::d_matrix));
}

void BindReport(py::module_& shaper) {
  using R = ExplicitModalSwitchQpReport;
  py::class_<R>(shaper, "ExplicitModalSwitchQpReport", py::is_final())
      .def_readonly("status", &R::status)
      .def_readonly("objective_value", &R::objective_value)
      .def_readonly("assembly_time_s", &R::assembly_time_s)
      .def_readonly("conic_conversion_time_s", &R::conic_conversion_time_s)
      .def_readonly("solve_time_s", &R::solve_time_s)
      .def_readonly("solver_setup_time_s", &R::solver_setup_time_s)
      .def_readonly("solver_iteration_time_s", &R::solver_iteration_time_s)
      .def_readonly("solver_cache_hit", &R::solver_cache_hit)
      .def_readonly("solver_update_time_s", &R::solver_update_time_s)
      .def_readonly("solver_cache_hits", &R::solver_cache_hits)
      .def_readonly("solver_cache_misses", &R::solver_cache_misses)
      .def_readonly("solver_cache_entry_count", &R::solver_cache_entry_count)
      .def_readonly("solver_cache_estimated_bytes", &R::solver_cache_estimated_bytes)
      .def_readonly("variable_count", &R::variable_count)
      .def_readonly("constraint_count", &R::constraint_count)
      .def_readonly("quadratic_nonzeros", &R::quadratic_nonzeros)
      .def_readonly("constraint_nonzeros", &R::constraint_nonzeros)
      .def_readonly("matrix_storage_bytes", &R::matrix_storage_bytes)
      .def_readonly("max_constraint_violation", &R::max_constraint_violation)
      .def_readonly("max_modal_dynamics_residual", &R::max_modal_dynamics_residual)
      .def_readonly("max_terminal_residual_bound_violation_rad", &R::max_terminal_residual_bound_violation_rad);
}

// The terminal residual fields both results carry, in their record order.
template <typename R>
void DefineTerminalResiduals(py::class_<R>& result) {
  result.def_property_readonly("terminal_residual_by_axis_rad", ColumnsByAxis(&R::terminal_residual_by_axis_rad))
      .def_readonly("terminal_rms_residual_by_axis_rad", &R::terminal_rms_residual_by_axis_rad)
      .def_readonly("terminal_peak_residual_by_axis_rad", &R::terminal_peak_residual_by_axis_rad)
      .def_readonly("normalized_terminal_residual_energy", &R::normalized_terminal_residual_energy)
      .def_readonly("max_terminal_residual_rad", &R::max_terminal_residual_rad)
      .def_readonly("average_terminal_residual_rad", &R::average_terminal_residual_rad);
}

void BindResult(py::module_& shaper) {
  using R = ExplicitModalSwitchOptimizationResult;
  // def_readonly hands out nested records by reference, keeping `self` alive.
  py::class_<R> result(shaper, "ExplicitModalSwitchOptimizationResult", py::is_final());
  result.def_readonly("trajectory", &R::trajectory)
      .def_property_readonly("modal_states_by_axis", ViewsByAxis(&R::modal_states_by_axis))
      .def_property_readonly("modal_response_by_axis_rad", ColumnsByAxis(&R::modal_response_by_axis_rad));
  DefineTerminalResiduals(result);
  result.def_readonly("report", &R::report);
}

void BindResampledResult(py::module_& shaper) {
  using R = ResampledExplicitModalSwitchOptimizationResult;
  py::class_<R> result(shaper, "ResampledExplicitModalSwitchOptimizationResult", py::is_final());
  result.def_readonly("trajectory", &R::trajectory).def_readonly("coarse_result", &R::coarse_result);
  DefineTerminalResiduals(result);
  result.def_readonly("requested_optimization_frequency_hz", &R::requested_optimization_frequency_hz)
      .def_readonly("optimization_frequency_hz", &R::optimization_frequency_hz)
      .def_readonly("preparation_time_s", &R::preparation_time_s)
      .def_readonly("reconstruction_and_validation_time_s", &R::reconstruction_and_validation_time_s)
      .def_readonly("total_time_s", &R::total_time_s)
      .def_readonly("max_position_limit_violation_rad", &R::max_position_limit_violation_rad)
      .def_readonly("max_velocity_limit_violation_rad_per_s", &R::max_velocity_limit_violation_rad_per_s)
      .def_readonly("max_acceleration_limit_violation_rad_per_s2", &R::max_acceleration_limit_violation_rad_per_s2)
      .def_readonly("max_jerk_limit_violation_rad_per_s3", &R::max_jerk_limit_violation_rad_per_s3)
      .def_readonly("continuous_jerk_limit_margin_rad_per_s3", &R::continuous_jerk_limit_margin_rad_per_s3)
      .def_readonly("max_terminal_residual_bound_violation_rad", &R::max_terminal_residual_bound_violation_rad)
      .def_property_readonly("native_constraints_satisfied", &R::NativeConstraintsSatisfied);
}

}  // namespace

void BindModalSwitchRecords(py::module_& shaper) {
  BindCascade(shaper);
  BindReport(shaper);
  BindResult(shaper);
  BindResampledResult(shaper);
}

}  // namespace vantrel::bindings
