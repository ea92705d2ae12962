// Registration step 6 of `_shaper_core`: creates `util` with smootherstep.
//
// Not built yet: the step runs in its place in the order and registers
// nothing. Its bindings go in this file.

#include "registration_steps.h"

namespace vantrel::bindings {

void register_util_bindings(py::module_& module) { (void)module; }

}  // namespace vantrel::bindings
