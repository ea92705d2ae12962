// Registration step 9 of `_shaper_core`: extends `control.shaper` (looks up
// `control` and `control.shaper`) with residual switch planning and residual
// alignment: enumerations, limits, diagnostics and results, the request, the
// planner, and last the alignment types, which take the limits and the path
// scope registered before them.

#include "residual_bindings.h"

#include "registration_steps.h"
#include "vantrel/bindings/module_initialization.h"

namespace vantrel::bindings {

void register_residual_bindings(py::module_& module) {
  py::module_ shaper = Submodule(Submodule(module, "control"), "shaper");
  // Compared by identity only; no module holds it, so nothing else can pass
  // it by accident.
  py::capsule omitted_modal_config(reinterpret_cast<void*>(1), "vantrel_omitted_modal_config");
  BindResidualEnumerations(shaper);
  BindResidualSwitchLimits(shaper, omitted_modal_config);
  BindResidualSwitchResults(shaper);
  BindResidualSwitchPlanning(shaper);
  BindResidualAlignment(shaper);
}

}  // namespace vantrel::bindings
