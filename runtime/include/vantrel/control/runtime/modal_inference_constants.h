#pragma once

namespace vantrel::control::runtime {

/// Natural frequency (rad/s, 5 Hz) of the bounded fallback mode that stands
/// in for an axis whose first prediction is unusable.
inline constexpr double FALLBACK_NATURAL_FREQUENCY_RAD_PER_S = 31.41592653589793;
/// Damping ratio of the bounded fallback mode.
inline constexpr double FALLBACK_DAMPING_RATIO = 0.05;
/// A mode slower than this (rad/s, 2 Hz) is outside the operational band
/// that shared impulses are built from.
inline constexpr double MIN_OPERATIONAL_COMBINED_WN_RAD_PER_S = 12.566370614359172;
/// Lower damping bound of a shared mode kept in the operational band.
inline constexpr double MIN_OPERATIONAL_COMBINED_ZETA = 0.05;
/// A mode damped more than this is outside the operational band.
inline constexpr double MAX_OPERATIONAL_COMBINED_ZETA = 0.3;

}  // namespace vantrel::control::runtime
