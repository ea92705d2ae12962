#pragma once

// The registration steps of `_shaper_core`, in the order the module's
// initialisation runs them (kRegistrationSteps in shaper_core_module.cpp).
// Each fills one area of the module and has a file of its own; a step that
// extends a submodule looks it up (Submodule()) and relies on the step that
// created it having run before. Later steps use types registered earlier,
// and docstring signatures name a class by its Python name only once its step
// has run.

#include <pybind11/pybind11.h>

namespace vantrel::bindings {

namespace py = pybind11;

// 1. Installs the native error translator first; creates `control` and
//    `control.shaper`: the strategy enumeration, constants, the modal switch
//    configuration, shaped trajectories and the blending functions.
void register_control_bindings(py::module_& module);
// 2. Creates `control.runtime`: ImpulseShaperDiagnostics, ImpulseShaper,
//    SharedAxisShaperSession, and the top-level aliases of the two shapers.
void register_runtime_shaper_bindings(py::module_& module);
// 3. Extends `control.runtime`: constants, the shaping weight and modal
//    inference.
void register_runtime_service_bindings(py::module_& module);
// 4. Creates `model` with its ModelType enumeration.
void register_model_type_bindings(py::module_& module);
// 5. Extends `model`: constants, feature schema, joint-controller models,
//    shaper network, bundle, workspace and loader.
void register_model_bindings(py::module_& module);
// 6. Creates `util`.
void register_util_bindings(py::module_& module);
// 7. Creates `util.timing`.
void register_timing_bindings(py::module_& module);
// 8. Creates `util.trajopt`; extends `control.shaper` with the explicit modal
//    switch and the modal cascade.
void register_trajopt_bindings(py::module_& module);
// 9. Extends `control.shaper` with residual alignment and residual switch
//    planning.
void register_residual_bindings(py::module_& module);
// 10. Top level: backend configuration, capabilities and ShaperCore.
void register_backend_bindings(py::module_& module);
// 11. Top level: dynamics constants, inverse-kinematics report and Dynamics.
void register_dynamics_bindings(py::module_& module);
// 12. Creates `control.window`: window records, handles and buffers.
void register_window_bindings(py::module_& module);
// 13. Gives every result, diagnostics and configuration record registered
//     above a __repr__ of its name and key fields.
void register_record_reprs(py::module_& module);

}  // namespace vantrel::bindings
