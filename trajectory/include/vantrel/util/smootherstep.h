#pragma once

namespace vantrel::util {

/// The quintic ramp 6t⁵ − 15t⁴ + 10t³ of `unit_progress` clamped to [0, 1]:
/// 0 at 0 and 1 at 1, with zero first and second derivatives at both ends, so
/// a quantity ramped by it starts and stops without a jerk step.
///
/// @throws native::InvalidArgumentError "unit_progress must be finite" with
///   field "unit_progress" for NaN or an infinity.
double Smootherstep(double unit_progress);

}  // namespace vantrel::util
