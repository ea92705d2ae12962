#pragma once

// The pieces of registration step 12 (`control.window`), one file each, in
// the order the step registers them: every class is registered before the
// classes whose signatures name it.

#include <pybind11/pybind11.h>

namespace vantrel::bindings {

namespace py = pybind11;

/// WindowSlice, WindowPayload, WindowQualificationResult and
/// ShaperWindowQualificationResult.
void BindWindowPayloadRecords(py::module_& window);
/// TrajectoryWindow, ShapedTrajectoryWindow, TaskSpaceShapedTrajectory and
/// TaskSpaceShapedWindow.
void BindTrajectoryWindowRecords(py::module_& window);
/// TrajectoryWindowHandle and TaskSpaceWindowHandle.
void BindWindowHandles(py::module_& window);
/// AppendableReferenceBuffer, AsyncWindowBuffer and AppendableWindowBuffer.
void BindWindowBuffers(py::module_& window);

}  // namespace vantrel::bindings
