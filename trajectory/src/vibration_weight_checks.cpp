/*
 * Range checks for three scalar settings. Each function returns its argument unchanged when it is
 * in range, so a call can stand inside an expression, and otherwise throws
 * native::InvalidArgumentError with the setting's name in the message.
 */
#include "vantrel/control/shaper/vibration_weight_checks.h"

#include <cmath>

#include "vantrel/native/error_types.h"

namespace vantrel::control::shaper {

double ValidateVibrationShapingWeight(double weight) {
  // NaN compares false with both bounds, so the isfinite test is what refuses it.
  if (!std::isfinite(weight) || weight < 0.0 || weight > 1.0) {
    throw native::InvalidArgumentError("vibration_shaping_weight must be in [0.0, 1.0]");
  }
  return weight;
}

double ValidateVibrationWeightTransitionS(double transition_s) {
  if (!std::isfinite(transition_s) || transition_s < 0.0) {
    throw native::InvalidArgumentError("vibration_weight_transition_s must be non-negative");
  }
  return transition_s;
}

double ValidateVibrationWeightRatePerS(double rate_per_s) {
  if (!std::isfinite(rate_per_s) || rate_per_s <= 0.0) {
    throw native::InvalidArgumentError("vibration_weight_rate_per_s must be positive");
  }
  return rate_per_s;
}

}  // namespace vantrel::control::shaper
