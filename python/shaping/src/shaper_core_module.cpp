// The `_shaper_core` extension module: its initialisation and the fixed order
// of its registration steps.

#include <pybind11/pybind11.h>

#include <array>

#include "control/import_version_check.h"
#include "registration_steps.h"
#include "vantrel/bindings/module_initialization.h"

namespace vantrel::bindings {
namespace {

constexpr std::array<RegistrationStep, 13> kRegistrationSteps = {
    &register_control_bindings,  &register_runtime_shaper_bindings, &register_runtime_service_bindings,
    &register_model_type_bindings, &register_model_bindings,         &register_util_bindings,
    &register_timing_bindings,   &register_trajopt_bindings,        &register_residual_bindings,
    &register_backend_bindings,  &register_dynamics_bindings,       &register_window_bindings,
    &register_record_reprs,
};

void PopulateShaperCore(py::module_& module) {
  module.doc() = "Native core of vantrel_core: shaping, planning and windowing";
  module.attr("solver_capability_revision") = 1;
  module.attr("complete_backend_available") = true;
  module.attr("complete_backend_protocol_revision") = 2;
  for (const RegistrationStep step : kRegistrationSteps) step(module);
}

py::module_::module_def shaper_core_definition;

}  // namespace
}  // namespace vantrel::bindings

// Written out rather than through PYBIND11_MODULE so that the version check is
// the project's own, tested predicate.
PYBIND11_PLUGIN_IMPL(_shaper_core) {
  if (!control::checkImportInterpreterVersion()) return nullptr;
  return vantrel::bindings::InitializeExtensionModule(vantrel::bindings::shaper_core_definition, "_shaper_core",
                                                     &vantrel::bindings::PopulateShaperCore);
}
