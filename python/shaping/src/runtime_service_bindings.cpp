// Registration step 3 of `_shaper_core`: adds to `control.runtime` its
// constants, the vibration-shaping weight and modal inference.

#include "registration_steps.h"
#include "runtime_bindings.h"
#include "vantrel/bindings/module_initialization.h"
#include "vantrel/control/runtime/modal_inference_constants.h"

namespace vantrel::bindings {

void register_runtime_service_bindings(py::module_& module) {
  py::module_ runtime = Submodule(Submodule(module, "control"), "runtime");

  namespace rt = control::runtime;
  // The weight ramp defaults of the Python package.
  runtime.attr("DEFAULT_VIBRATION_WEIGHT_RATE_PER_S") = 8.0;
  runtime.attr("MIN_VIBRATION_WEIGHT_TRANSITION_S") = 0.02;
  runtime.attr("MAX_VIBRATION_WEIGHT_TRANSITION_S") = 0.25;
  // Modal inference's own values, so Python sees what the native code uses.
  runtime.attr("FALLBACK_NATURAL_FREQUENCY_RAD_PER_S") = rt::FALLBACK_NATURAL_FREQUENCY_RAD_PER_S;
  runtime.attr("FALLBACK_DAMPING_RATIO") = rt::FALLBACK_DAMPING_RATIO;
  runtime.attr("MIN_OPERATIONAL_COMBINED_WN_RAD_PER_S") = rt::MIN_OPERATIONAL_COMBINED_WN_RAD_PER_S;
  runtime.attr("MIN_OPERATIONAL_COMBINED_ZETA") = rt::MIN_OPERATIONAL_COMBINED_ZETA;
  runtime.attr("MAX_OPERATIONAL_COMBINED_ZETA") = rt::MAX_OPERATIONAL_COMBINED_ZETA;

  BindWeighting(runtime);
  BindModalInference(runtime);
}

}  // namespace vantrel::bindings
