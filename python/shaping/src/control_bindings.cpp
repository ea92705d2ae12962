// Registration step 1 of `_shaper_core`: the native error translator, the
// submodules `control` and `control.shaper`, and what `control.shaper` holds
// of the strategy, the modal switch configuration and blending.

#include "control_bindings.h"

#include "registration_steps.h"
#include "vantrel/bindings/error_translation.h"
#include "vantrel/bindings/module_initialization.h"
#include "vantrel/control/shaper/discrete_modal_cascade.h"
#include "vantrel/control/shaper/residual_switch_modal_config.h"

namespace vantrel::bindings {

void register_control_bindings(py::module_& module) {
  // Before anything else, so that it covers every later binding.
  InstallNativeErrorTranslator();
  py::module_ control = CreateSubmodule(module, "control", "Native counterparts for vantrel_core.control.");
  py::module_ shaper = CreateSubmodule(control, "shaper", "Native counterparts for vantrel_core.control.shaper.");

  BindModalInferenceStrategy(shaper);

  using control::shaper::ResidualSwitchModalConfig;
  // The Python package's default rate; the native configuration keeps its
  // own default for a configuration built without a frequency.
  shaper.attr("DEFAULT_MODAL_OPTIMIZATION_FREQUENCY_HZ") = 250.0;
  shaper.attr("MAX_SERIES_CASCADE_MODES") = control::shaper::MAX_SERIES_CASCADE_MODES;
  shaper.attr("DEFAULT_RESIDUAL_SWITCH_MODAL_OBJECTIVE_WEIGHT") = ResidualSwitchModalConfig::kDefaultObjectiveWeight;
  shaper.attr("DEFAULT_RESIDUAL_SWITCH_MODAL_TERMINAL_HORIZON_S") = ResidualSwitchModalConfig::kDefaultTerminalHorizonS;
  BindResidualSwitchModalConfig(shaper);

  shaper.attr("DEFAULT_WINDOW_APPLY_FRACTION") = 0.9;
  shaper.attr("MIN_DERIVATIVE_LOOKAHEAD_SAMPLES") = 2;
  // The bounds _validate_vibration_shaping_weight enforces.
  shaper.attr("MIN_VIBRATION_SHAPING_WEIGHT") = 0.0;
  shaper.attr("MAX_VIBRATION_SHAPING_WEIGHT") = 1.0;
  shaper.attr("PATH_COORDINATE_COMPARE_ATOL_RAD") = 1e-12;
  shaper.attr("TIME_COMPARE_ATOL_S") = 1e-12;
  BindShapedTrajectory(shaper);
  BindBlendingFunctions(shaper);
}

}  // namespace vantrel::bindings
