// Registration step 11 of `_shaper_core`: the top-level CONTINUOUS_JOINT_LIMIT,
// PINOCCHIO_UNIVERSE_JOINT_INDEX, InverseKinematicsReport and Dynamics.
//
// Not built yet: the step runs in its place in the order and registers
// nothing. Its bindings go in this file.

#include "registration_steps.h"

namespace vantrel::bindings {

void register_dynamics_bindings(py::module_& module) { (void)module; }

}  // namespace vantrel::bindings
