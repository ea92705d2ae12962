#pragma once

namespace vantrel::control::shaper {

/// The one check of a residual transition margin, on every road that takes
/// one (whole trajectories, joint-space and task-space streams, target
/// detection), whether or not its residual step will read it.
///
/// @throws native::InvalidArgumentError "residual_transition_margin_s must be
///   finite and nonnegative" (field "residual_transition_margin_s") for a
///   NaN, infinite or negative `margin_s`.
void ValidateTransitionMargin(double margin_s);

}  // namespace vantrel::control::shaper
