// Registration step 5 of `_shaper_core`: extends `model` (looked up, never
// created here): artifact constants, feature schema, joint-controller models,
// shaper network, bundle, workspace and loader.
//
// Not built yet: the step runs in its place in the order and registers
// nothing. Its bindings go in this file.

#include "registration_steps.h"

namespace vantrel::bindings {

void register_model_bindings(py::module_& module) { (void)module; }

}  // namespace vantrel::bindings
