// Registration step 4 of `_shaper_core`: creates `model` with the string
// enumeration ModelType.
//
// Not built yet: the step runs in its place in the order and registers
// nothing. Its bindings go in this file.

#include "registration_steps.h"

namespace vantrel::bindings {

void register_model_type_bindings(py::module_& module) { (void)module; }

}  // namespace vantrel::bindings
