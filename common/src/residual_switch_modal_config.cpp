/*
 * Validates the tuning values when the object is built and later turns an optional rate into a
 * concrete one. The constructor stores its arguments, then checks them in a fixed order and throws
 * at the first bad one, so one error names one field. ResolveOptimizationFrequencyHz relies on
 * that: it returns a stored rate without checking it again.
 */
#include "vantrel/control/shaper/residual_switch_modal_config.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "vantrel/native/error_types.h"

namespace vantrel::control::shaper {
namespace {

void RequireNonnegativeBound(double bound_rad) {
  if (!std::isfinite(bound_rad) || bound_rad < 0.0) {
    throw native::InvalidArgumentError("max_terminal_residual_rad must be finite and nonnegative",
                                       "max_terminal_residual_rad");
  }
}

}  // namespace

ResidualSwitchModalConfig::ResidualSwitchModalConfig(
    double objective_weight_in, double terminal_horizon_s_in,
    std::optional<double> optimization_frequency_hz_in,
    std::optional<ResidualBound> max_terminal_residual_rad_in)
    : objective_weight(objective_weight_in),
      terminal_horizon_s(terminal_horizon_s_in),
      optimization_frequency_hz(optimization_frequency_hz_in),
      max_terminal_residual_rad(std::move(max_terminal_residual_rad_in)) {
  // NaN compares false with everything, so the sign test alone would let it through; isfinite
  // stops it. Zero is accepted here, unlike for the horizon.
  if (!std::isfinite(objective_weight) || objective_weight < 0.0) {
    throw native::InvalidArgumentError("objective_weight must be finite and nonnegative",
                                       "objective_weight");
  }
  if (!std::isfinite(terminal_horizon_s) || terminal_horizon_s <= 0.0) {
    throw native::InvalidArgumentError("terminal_horizon_s must be finite and positive",
                                       "terminal_horizon_s");
  }
  if (optimization_frequency_hz &&
      (!std::isfinite(*optimization_frequency_hz) || *optimization_frequency_hz <= 0.0)) {
    throw native::InvalidArgumentError("optimization_frequency_hz must be finite and positive",
                                       "optimization_frequency_hz");
  }
  // No bound at all is valid and skips the checks. A vector is checked entry by entry, and an
  // empty one passes.
  if (max_terminal_residual_rad) {
    if (const auto* scalar = std::get_if<double>(&*max_terminal_residual_rad)) {
      RequireNonnegativeBound(*scalar);
    } else {
      for (double bound : std::get<std::vector<double>>(*max_terminal_residual_rad)) {
        RequireNonnegativeBound(bound);
      }
    }
  }
}

double ResidualSwitchModalConfig::ResolveOptimizationFrequencyHz(double sample_time_s) const {
  // Checked before the explicit rate is considered, so a bad sample time is refused even when it
  // would not affect the result.
  if (!std::isfinite(sample_time_s) || sample_time_s <= 0.0) {
    throw native::InvalidArgumentError("sample_time_s must be finite and positive",
                                       "sample_time_s");
  }
  if (optimization_frequency_hz) {
    return *optimization_frequency_hz;
  }
  const double native_rate_hz = 1.0 / sample_time_s;
  // A subnormal sample time overflows the reciprocal; the default rate is then
  // the slower one anyway.
  if (!std::isfinite(native_rate_hz)) {
    return kDefaultOptimizationFrequencyHz;
  }
  // With a default of 100 Hz, 0.001 s gives min(100, 1000) = 100, while 0.02 s gives min(100, 50)
  // = 50.
  return std::min(kDefaultOptimizationFrequencyHz, native_rate_hz);
}

}  // namespace vantrel::control::shaper
