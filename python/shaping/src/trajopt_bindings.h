#pragma once

// The pieces of registration step 8: `util.trajopt` and the modal switch and
// cascade half of `control.shaper`, one file each.

#include <pybind11/pybind11.h>

namespace vantrel::bindings {

namespace py = pybind11;

/// TrajectoryQpPositionCost, TrajOptReport, TrajectoryQpRequest,
/// TrajectoryQpWorkspace and plan_trajectory_qp.
void BindTrajectoryQp(py::module_& trajopt);
/// DiscreteModalCascade, ExplicitModalSwitchQpReport,
/// ExplicitModalSwitchOptimizationResult and
/// ResampledExplicitModalSwitchOptimizationResult.
void BindModalSwitchRecords(py::module_& shaper);
/// The four cascade functions, then the two switch solves.
void BindModalSwitchFunctions(py::module_& shaper);

}  // namespace vantrel::bindings
