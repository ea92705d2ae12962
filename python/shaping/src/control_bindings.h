#pragma once

// The pieces of registration step 1 (`control.shaper`), one file each, and
// the strategy check that every binding taking a ModalInferenceStrategy uses.

#include <pybind11/pybind11.h>

#include "vantrel/control/shaper/modal_inference_strategy.h"

namespace vantrel::bindings {

namespace py = pybind11;

/// ModalInferenceStrategy (with its text `value` and `__str__`) and
/// validate_modal_inference_strategy.
void BindModalInferenceStrategy(py::module_& shaper);
/// ResidualSwitchModalConfig.
void BindResidualSwitchModalConfig(py::module_& shaper);
/// ShapedTrajectory.
void BindShapedTrajectory(py::module_& shaper);
/// The private weight-validation, blending and path-coordinate functions.
void BindBlendingFunctions(py::module_& shaper);

/// `strategy` as a member of the bound ModalInferenceStrategy.
/// @throws native::InvalidArgumentError (field "modal_inference_strategy")
///   "modal_inference_strategy must use ModalInferenceStrategy, not a string"
///   for any str (subclasses included, so string enumerations of other
///   types), else "modal_inference_strategy must be a ModalInferenceStrategy"
///   for anything that is not an instance naming one of its members.
control::shaper::ModalInferenceStrategy ModalInferenceStrategyFromObject(py::handle strategy);

}  // namespace vantrel::bindings
