#pragma once

namespace vantrel::control::shaper {

// The checks every entry point applies to the vibration-shaping weight and to
// the settings of its ramps. Each returns its argument unchanged when it
// passes and throws native::InvalidArgumentError without a field otherwise;
// NaN and infinities fail all three. Callers that need a field name the
// argument in their own error.

/// Passes a finite weight in [0, 1].
/// @throws "vibration_shaping_weight must be in [0.0, 1.0]".
double ValidateVibrationShapingWeight(double weight);

/// Passes a finite ramp duration in seconds, >= 0 (0 jumps at once).
/// @throws "vibration_weight_transition_s must be non-negative".
double ValidateVibrationWeightTransitionS(double transition_s);

/// Passes a finite ramp rate in weight units per second, > 0.
/// @throws "vibration_weight_rate_per_s must be positive".
double ValidateVibrationWeightRatePerS(double rate_per_s);

}  // namespace vantrel::control::shaper
