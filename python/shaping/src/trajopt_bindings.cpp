// Registration step 8 of `_shaper_core`: creates `util.trajopt` (looks up
// `util`) with the trajectory QP, and extends `control.shaper` with the
// explicit modal switch and the modal cascade.

#include "registration_steps.h"
#include "trajopt_bindings.h"
#include "vantrel/bindings/module_initialization.h"

namespace vantrel::bindings {

void register_trajopt_bindings(py::module_& module) {
  py::module_ util = Submodule(module, "util");
  py::module_ trajopt = CreateSubmodule(util, "trajopt", "Native constrained trajectory optimization.");
  py::module_ shaper = Submodule(Submodule(module, "control"), "shaper");
  BindTrajectoryQp(trajopt);
  BindModalSwitchRecords(shaper);
  BindModalSwitchFunctions(shaper);
}

}  // namespace vantrel::bindings
