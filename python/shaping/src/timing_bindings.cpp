// Registration step 7 of `_shaper_core`: creates `util.timing` (looks up
// `util`): joint-state boxes and limits, joint trajectories, sampling and
// resampling.
//
// Not built yet: the step runs in its place in the order and registers
// nothing. Its bindings go in this file.

#include "registration_steps.h"

namespace vantrel::bindings {

void register_timing_bindings(py::module_& module) { (void)module; }

}  // namespace vantrel::bindings
