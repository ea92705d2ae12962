#pragma once

// The pieces of registration step 9 (the residual half of `control.shaper`),
// one file each, in the order the step registers them.

#include <pybind11/pybind11.h>

namespace vantrel::bindings {

namespace py = pybind11;

/// ResidualSwitchCandidateSource, ResidualSwitchSearchPolicy and
/// ResidualPathScope.
void BindResidualEnumerations(py::module_& shaper);
/// ResidualSwitchLimits. `omitted_modal_config` is the marker object that
/// stands for "the default modal configuration" as the default of the
/// constructor's `modal_config`; the constructor keeps its own reference.
void BindResidualSwitchLimits(py::module_& shaper, py::object omitted_modal_config);
/// The candidate, attempt, fallback-mode and search diagnostics, the solution
/// and the plan result, in this order.
void BindResidualSwitchResults(py::module_& shaper);
/// ResidualSwitchRequest, then ResidualSwitchPlanner.
void BindResidualSwitchPlanning(py::module_& shaper);
/// ResidualAlignmentTarget, ResidualAlignmentPlan, find_alignment_advance and
/// ResidualAlignmentOrchestrator.
void BindResidualAlignment(py::module_& shaper);

}  // namespace vantrel::bindings
