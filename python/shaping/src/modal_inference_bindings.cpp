// control.runtime.SharedImpulsePolicy and ModalInferenceService: modal
// parameters per axis from network outputs or fitted modes, and the shared
// impulse of axes that share one. Everything here runs with the interpreter
// lock held.

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "docs/runtime_service_docs.h"
#include "runtime_bindings.h"
#include "vantrel/bindings/enum_members.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/control/runtime/modal_inference_service.h"

namespace vantrel::bindings {
namespace {

using control::runtime::AxisModalParams;
using control::runtime::FittedAxisModes;
using control::runtime::FittedMode;
using control::runtime::ModalInferenceService;
using control::runtime::ModalParameterMatrix;
using control::runtime::SharedImpulsePolicy;

// Converts the items in order, so position in the Python sequence becomes the axis index. Each
// item carries the same label, `axis_params`, which holds no position, unlike the labels
// FittedModesFromSequence builds. An empty sequence gives an empty list, left for the service to
// judge.
AxisModalParams AxisParamsFromSequence(const py::sequence& axis_params) {
  AxisModalParams matrices;
  matrices.reserve(axis_params.size());
  for (const auto item : axis_params) matrices.push_back(TwoDimensionalFromObject(item, "axis_params"));
  return matrices;
}

// Reads attributes, not keys: any object with `axis_index` and `modes`, each
// mode with `natural_frequency_rad_s` and `damping_ratio`. An object without
// them is an argument of the wrong kind, named by its place in the list.
std::vector<FittedAxisModes> FittedModesFromSequence(const py::sequence& fitted_modes) {
  constexpr std::string_view kAxisKind = "fitted axis modes";
  constexpr std::string_view kModeKind = "a fitted mode";
  std::vector<FittedAxisModes> entries;
  entries.reserve(fitted_modes.size());
  for (const auto entry : fitted_modes) {
    // An entry is appended only once it is complete, so the size of `entries` is the index of the
    // one being read. With two entries stored, the label is `fitted_modes[2]`, and its second mode
    // is `fitted_modes[2].modes[1]`.
    const std::string entry_name = "fitted_modes[" + std::to_string(entries.size()) + "]";
    FittedAxisModes axis;
    // The cast to std::size_t runs first, so CheckedCount receives only values that already fit
    // that type.
    axis.axis_index = CheckedCount(RequiredAttribute(entry, "axis_index", entry_name, kAxisKind).cast<std::size_t>(),
                                   entry_name + ".axis_index");
    // An empty `modes` is accepted here and yields an axis entry without modes.
    const py::sequence modes = RequiredAttribute(entry, "modes", entry_name, kAxisKind);
    for (const auto mode : modes) {
      const std::string mode_name = entry_name + ".modes[" + std::to_string(axis.modes.size()) + "]";
      FittedMode fitted;
      // Frequency and damping ratio are only converted to double. Neither range nor finiteness is
      // tested in this loop.
      fitted.natural_frequency_rad_s =
          RequiredAttribute(mode, "natural_frequency_rad_s", mode_name, kModeKind).cast<double>();
      fitted.damping_ratio = RequiredAttribute(mode, "damping_ratio", mode_name, kModeKind).cast<double>();
      axis.modes.push_back(fitted);
    }
    entries.push_back(std::move(axis));
  }
  return entries;
}

void BindPolicy(py::module_& runtime) {
  namespace doc = docs::shared_impulse_policy;
  // The `value` property defined below takes the place of the integer `value` that pybind11 gives
  // each enumeration; `int(member)` still returns the number.
  py::enum_<SharedImpulsePolicy> policy(runtime, "SharedImpulsePolicy", doc::kClass, py::is_final());
  policy.value("PER_AXIS", SharedImpulsePolicy::PER_AXIS, doc::kPerAxis)
      .value("AXIS0", SharedImpulsePolicy::AXIS0, doc::kAxis0)
      .value("MAX_DELAY_AXIS", SharedImpulsePolicy::MAX_DELAY_AXIS, doc::kMaxDelayAxis)
      .value("COMBINE_ALL_MODES", SharedImpulsePolicy::COMBINE_ALL_MODES, doc::kCombineAllModes);
  PublishEnumDocstring(policy);
  // The policy's text, as the service's constructor takes it; empty for a
  // value that names no member.
  policy.def_property_readonly(
      "value",
      [](SharedImpulsePolicy value) {
        // The text is a string_view, which need not end in a null character, so its length is
        // passed along with the pointer.
        const std::string_view text = control::runtime::ToString(value);
        return py::str(text.data(), text.size());
      },
      doc::kValue);
}

// Methods that use the service take it by non-const reference, since a call may change what it
// remembers. Their Python arguments become native values before the service is entered, so Python
// code run by a conversion cannot interleave with a half-finished service call.
void BindService(py::module_& runtime) {
  namespace doc = docs::modal_inference;
  py::class_<ModalInferenceService>(runtime, "ModalInferenceService", doc::kClass, py::is_final())
      .def(py::init([](std::size_t num_axes, double probability_threshold, const std::string& shared_impulse_policy) {
             // Called for its check alone, and ahead of the policy text, so a bad axis count is
             // reported first when both are wrong.
             CheckedCount(num_axes, "num_axes");
             // The constructor takes the policy as text, so a caller holding an enumeration member
             // passes `member.value`, not the member itself.
             const SharedImpulsePolicy policy = control::runtime::ParseSharedImpulsePolicy(shared_impulse_policy);
             return std::make_unique<ModalInferenceService>(num_axes, probability_threshold, policy);
           }),
           py::arg("num_axes"), py::arg("probability_threshold"), py::arg("shared_impulse_policy"), doc::kInit)
      .def("reset", &ModalInferenceService::Reset, doc::kReset)
      .def(
          "axis_params_from_model_outputs",
          [](ModalInferenceService& service, py::object order_probabilities, py::object mode_parameters) {
            // The matrix first: its error wins when both are wrong.
            const native::RowMajorMatrixXd modes = TwoDimensionalFromObject(mode_parameters, "mode_parameters");
            // Both conversions are named locals because C++ leaves the evaluation order of call
            // arguments open; written inside the call below, either error could come first.
            const Eigen::VectorXd orders = OneDimensionalFromObject(order_probabilities, "order_probabilities");
            return MoveToTupleOfArrays(service.AxisParamsFromModelOutputs(orders, modes));
          },
          py::arg("order_probabilities"), py::arg("mode_parameters"), doc::kAxisParamsFromModelOutputs)
      .def_static(
          "axis_params_from_fitted_modes",
          [](const py::sequence& fitted_modes) {
            // The whole list is read before any parameter is computed, so a malformed last entry
            // stops the call with no partial result.
            return MoveToTupleOfArrays(
                ModalInferenceService::AxisParamsFromFittedModes(FittedModesFromSequence(fitted_modes)));
          },
          py::arg("fitted_modes"), doc::kAxisParamsFromFittedModes)
      .def(
          "shared_params_for_axes",
          [](ModalInferenceService& service, const py::sequence& axis_params) {
            return MoveToTupleOfArrays(service.SharedParamsForAxes(AxisParamsFromSequence(axis_params)));
          },
          py::arg("axis_params"), doc::kSharedParamsForAxes)
      .def(
          "shared_params_with_sources_for_axes",
          [](ModalInferenceService& service, const py::sequence& axis_params) {
            // Plain `auto` gives this function its own pair, so both matrices can be moved into
            // arrays. The Python tuple keeps the order shared parameters, then sources.
            auto [shared, sources] = service.SharedParamsWithSourcesForAxes(AxisParamsFromSequence(axis_params));
            return py::make_tuple(MoveToArray(std::move(shared)), MoveToArray(std::move(sources)));
          },
          py::arg("axis_params"), doc::kSharedParamsWithSourcesForAxes)
      .def_property_readonly("last_valid_shared_params",
                             [](const ModalInferenceService& service) -> py::object {
                               // Held by value on purpose: the move below then empties this local
                               // object, and writing to the returned array cannot alter what the
                               // service remembers.
                               std::optional<ModalParameterMatrix> shared = service.last_valid_shared_params();
                               if (!shared) return py::none();
                               return MoveToArray(std::move(*shared));
                             },
                             doc::kLastValidSharedParams)
      .def_static(
          "modal_params_are_valid",
          [](py::object parameters) {
            // An object that the conversion refuses raises an error here instead of giving False;
            // only a converted matrix reaches the validity check.
            return ModalInferenceService::ModalParamsAreValid(TwoDimensionalFromObject(parameters, "parameters"));
          },
          py::arg("parameters"), doc::kModalParamsAreValid);
}

}  // namespace

// The two registrations do not depend on each other's order, because no signature of the service
// names SharedImpulsePolicy; its constructor takes a string.
void BindModalInference(py::module_& runtime) {
  BindPolicy(runtime);
  BindService(runtime);
}

}  // namespace vantrel::bindings
