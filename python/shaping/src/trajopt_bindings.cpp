// Registration step 8 of `_shaper_core`: creates `util.trajopt` (looks up
// `util`) with the trajectory QP, and extends `control.shaper` with the
// explicit modal switch and the modal cascade.
//
// Not built yet: the step runs in its place in the order and registers
// nothing. Its bindings go in this file.

#include "registration_steps.h"

namespace vantrel::bindings {

void register_trajopt_bindings(py::module_& module) { (void)module; }

}  // namespace vantrel::bindings
