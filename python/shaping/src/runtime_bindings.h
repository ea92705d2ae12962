#pragma once

// The pieces of registration steps 2 and 3 (`control.runtime`), one file
// each.

#include <pybind11/pybind11.h>

#include <vector>

#include "vantrel/control/runtime/matrix_types.h"

namespace vantrel::bindings {

namespace py = pybind11;

/// ImpulseShaperDiagnostics and ImpulseShaper.
void BindImpulseShaper(py::module_& runtime);
/// SharedAxisShaperSession (after ImpulseShaperDiagnostics).
void BindSharedAxisShaperSession(py::module_& runtime);
/// ShapingWeightTransition, ShapingWeightState and WeightingService.
void BindWeighting(py::module_& runtime);
/// SharedImpulsePolicy and ModalInferenceService.
void BindModalInference(py::module_& runtime);

/// Refuses modal matrices whose values a shaper would refuse, before the
/// shaper is touched, so that a call with a bad matrix among many leaves it
/// as it was. Raises the shaper's own error (message and field) for the first
/// bad matrix; a matrix equal to the one before it is not checked again.
/// Only the values are judged: the shapes have passed the conversion.
void RequireShapeableModes(const std::vector<control::runtime::ModalParameterMatrix>& matrices,
                           double sample_time_s);

}  // namespace vantrel::bindings
