// Registration step 2 of `_shaper_core`: the submodule `control.runtime` with
// the two shapers, which are also reachable from the top level.

#include "registration_steps.h"
#include "runtime_bindings.h"
#include "vantrel/bindings/module_initialization.h"

namespace vantrel::bindings {

void register_runtime_shaper_bindings(py::module_& module) {
  py::module_ control = Submodule(module, "control");
  py::module_ runtime = CreateSubmodule(control, "runtime", "Native input-shaping runtime.");
  BindImpulseShaper(runtime);
  BindSharedAxisShaperSession(runtime);
  module.attr("ImpulseShaper") = runtime.attr("ImpulseShaper");
  module.attr("SharedAxisShaperSession") = runtime.attr("SharedAxisShaperSession");
}

}  // namespace vantrel::bindings
