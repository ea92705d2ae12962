// control.shaper.ResidualSwitchModalConfig: the settings of the modal-aware
// residual switch, built once and read-only from Python.

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "control_bindings.h"
#include "docs/control_docs.h"
#include "vantrel/bindings/named_conversions.h"
#include "vantrel/bindings/numpy_arrays.h"
#include "vantrel/control/shaper/residual_switch_modal_config.h"
#include "vantrel/native/error_types.h"

namespace vantrel::bindings {
namespace {

using control::shaper::ResidualSwitchModalConfig;

// None: no bound; a scalar: one bound for every axis; a non-empty vector: one
// per axis. Neither sign, finiteness nor length is judged here: the native
// configuration does that.
std::optional<ResidualSwitchModalConfig::ResidualBound> ResidualBoundFromObject(py::handle bound) {
  if (bound.is_none()) return std::nullopt;
  const DoubleArray values = DoubleArray::From(bound);
  // A plain number arrives as an array with no dimensions, whose single value sits at index 0. It
  // selects the double alternative of the bound.
  if (values.ndim() == 0) return values.ToVector()(0);
  // The dimension count decides, not the length: 0.01 is one bound for all axes, while [0.01] is a
  // per-axis vector of length one and reads back as (0.01,). An empty vector and a nested one such
  // as [[0.01, 0.02]] both fall through to the error.
  if (values.ndim() == 1 && values.size() > 0) {
    // Sized before the copy, because CopyTo gets only a bare pointer to write through.
    std::vector<double> per_axis(static_cast<std::size_t>(values.size()));
    values.CopyTo(per_axis.data());
    return per_axis;
  }
  throw native::InvalidArgumentError("max_terminal_residual_rad must be a scalar or nonempty vector",
                                     "max_terminal_residual_rad");
}

py::object ResidualBoundToObject(const std::optional<ResidualSwitchModalConfig::ResidualBound>& bound) {
  if (!bound) return py::none();
  if (const auto* all_axes = std::get_if<double>(&*bound)) return py::float_(*all_axes);
  const auto& per_axis = std::get<std::vector<double>>(*bound);
  // A tuple, so a caller cannot edit the result and expect the configuration to follow. A list
  // [0.01, 0.02] given at construction reads back as (0.01, 0.02).
  py::tuple result(per_axis.size());
  for (std::size_t i = 0; i < per_axis.size(); ++i) result[i] = py::float_(per_axis[i]);
  return result;
}

// The parameters are plain py::object so that conversion happens in the body, where errors can
// name the argument, and not in pybind11's overload matching. If both horizon and weight are bad,
// the horizon is reported.
std::unique_ptr<ResidualSwitchModalConfig> MakeConfig(py::object objective_weight, py::object terminal_horizon_s,
                                                      py::object optimization_frequency_hz,
                                                      py::object max_terminal_residual_rad) {
  // Converted in this order, so the first bad one in it is reported.
  auto bound = ResidualBoundFromObject(max_terminal_residual_rad);
  std::optional<double> frequency_hz;
  if (!optimization_frequency_hz.is_none()) {
    frequency_hz = NumberNamedFromObject(optimization_frequency_hz, "optimization_frequency_hz");
  }
  const double horizon_s = NumberNamedFromObject(terminal_horizon_s, "terminal_horizon_s");
  const double weight = NumberNamedFromObject(objective_weight, "objective_weight");
  // The constructor takes its arguments in a different order from the conversions above.
  // Converting inside this call would lose the fixed order, since C++ does not specify the order
  // in which function arguments are evaluated.
  return std::make_unique<ResidualSwitchModalConfig>(weight, horizon_s, frequency_hz, std::move(bound));
}

}  // namespace

void BindResidualSwitchModalConfig(py::module_& shaper) {
  namespace doc = docs::modal_config;
  // The getters return by value, so Python receives copies and never a view into the
  // configuration. An absent optimization frequency reads as None.
  py::class_<ResidualSwitchModalConfig>(shaper, "ResidualSwitchModalConfig", doc::kClass, py::is_final())
      .def(py::init(&MakeConfig), py::arg("objective_weight") = ResidualSwitchModalConfig::kDefaultObjectiveWeight,
           py::arg("terminal_horizon_s") = ResidualSwitchModalConfig::kDefaultTerminalHorizonS,
           py::arg("optimization_frequency_hz") = py::none(), py::arg("max_terminal_residual_rad") = py::none(),
           doc::kInit)
      .def_property_readonly(
          "objective_weight", [](const ResidualSwitchModalConfig& config) { return config.objective_weight; },
          doc::kObjectiveWeight)
      .def_property_readonly(
          "terminal_horizon_s", [](const ResidualSwitchModalConfig& config) { return config.terminal_horizon_s; },
          doc::kTerminalHorizonS)
      .def_property_readonly(
          "optimization_frequency_hz",
          [](const ResidualSwitchModalConfig& config) { return config.optimization_frequency_hz; },
          doc::kOptimizationFrequencyHz)
      .def_property_readonly(
          "max_terminal_residual_rad",
          [](const ResidualSwitchModalConfig& config) {
            return ResidualBoundToObject(config.max_terminal_residual_rad);
          },
          doc::kMaxTerminalResidualRad)
      .def(
          "resolve_optimization_frequency_hz",
          [](const ResidualSwitchModalConfig& config, py::object sample_time_s) {
            double period_s = 0.0;
            try {
              period_s = ScalarFromObject(sample_time_s);
            } catch (py::error_already_set&) {
              // Replaces a Python error raised during conversion with one that names the argument.
              // Only the conversion is covered: a value that converts, such as 0.0 or -1.0, passes
              // on to ResolveOptimizationFrequencyHz without being judged here.
              throw native::InvalidArgumentError("sample_time_s must be finite and positive", "sample_time_s");
            }
            return config.ResolveOptimizationFrequencyHz(period_s);
          },
          py::arg("sample_time_s"), doc::kResolveOptimizationFrequencyHz);
}

}  // namespace vantrel::bindings
