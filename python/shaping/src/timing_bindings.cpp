// Registration step 7 of `_shaper_core`: creates `util.timing` (looks up
// `util`): joint-state boxes and limits, joint trajectories, sampling and
// resampling. Everything here runs with the interpreter lock held: it is
// preparation work, not the real-time path.

#include "registration_steps.h"
#include "timing_bindings.h"
#include "vantrel/bindings/module_initialization.h"

namespace vantrel::bindings {

void register_timing_bindings(py::module_& module) {
  py::module_ util = Submodule(module, "util");
  py::module_ timing = CreateSubmodule(util, "timing", "Native counterparts for vantrel_core.util.timing.");
  BindTimingRecords(timing);
  BindTimingFunctions(timing);
}

}  // namespace vantrel::bindings
