#pragma once

// The pieces of registration step 7 (`util.timing`), one file each. The
// classes are the Python face of the trajectory records that later steps
// take and return (the trajectory QP, the modal switch, the backend).

#include <pybind11/pybind11.h>

namespace vantrel::bindings {

namespace py = pybind11;

/// JointStateBox, JointStateLimits and JointTrajectory.
void BindTimingRecords(py::module_& timing);
/// sample_aligned_first_difference, ANSI_YELLOW, ANSI_RESET,
/// sample_trajectory_at_times and resample_trajectory, in this order.
void BindTimingFunctions(py::module_& timing);

}  // namespace vantrel::bindings
