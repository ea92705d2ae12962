// Registration step 12 of `_shaper_core`: creates `control.window` (looks up
// `control`): window records, handles and buffers.

#include "window_bindings.h"

#include "registration_steps.h"
#include "vantrel/bindings/module_initialization.h"

namespace vantrel::bindings {

void register_window_bindings(py::module_& module) {
  py::module_ control = Submodule(module, "control");
  py::module_ window = CreateSubmodule(control, "window", "Native controller-independent window buffering.");
  BindWindowPayloadRecords(window);
  BindTrajectoryWindowRecords(window);
  BindWindowHandles(window);
  BindWindowBuffers(window);
}

}  // namespace vantrel::bindings
