// Registration step 9 of `_shaper_core`: extends `control.shaper` with residual
// alignment and residual switch planning: enumerations, limits, requests,
// diagnostics, results and the planner.
//
// Not built yet: the step runs in its place in the order and registers
// nothing. Its bindings go in this file.

#include "registration_steps.h"

namespace vantrel::bindings {

void register_residual_bindings(py::module_& module) { (void)module; }

}  // namespace vantrel::bindings
