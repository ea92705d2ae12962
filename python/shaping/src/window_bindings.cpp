// Registration step 12 of `_shaper_core`: creates `control.window` (looks up
// `control`): window records, handles and buffers.
//
// Not built yet: the step runs in its place in the order and registers
// nothing. Its bindings go in this file.

#include "registration_steps.h"

namespace vantrel::bindings {

void register_window_bindings(py::module_& module) { (void)module; }

}  // namespace vantrel::bindings
