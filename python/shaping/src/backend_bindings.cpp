// Registration step 10 of `_shaper_core`: the top-level BackendConfiguration,
// BackendCapabilities and ShaperCore.
//
// Not built yet: the step runs in its place in the order and registers
// nothing. Its bindings go in this file.

#include "registration_steps.h"

namespace vantrel::bindings {

void register_backend_bindings(py::module_& module) { (void)module; }

}  // namespace vantrel::bindings
