#pragma once

#include <map>
#include <string>

namespace vantrel::control::window {

/// Text annotations of a window, ordered by key. Values are always text;
/// counts are decimal, times fixed-point.
using WindowMetadata = std::map<std::string, std::string>;

/// "true" on the shaped tail window a shaper window producer hands out,
/// "false" on every other window it hands out.
inline constexpr char kIsTailKey[] = "is_tail";
/// Rows of a lifted MPC slice that the producer will apply from the solve.
inline constexpr char kApplySamplesKey[] = "apply_samples";
/// Rows of a lifted MPC window past the available reference, filled with the
/// last available reference row.
inline constexpr char kTerminalPaddingSamplesKey[] = "terminal_padding_samples";
/// Rows of the applied range of a lifted MPC window that the producer filled
/// by holding the last received reference sample because the reference
/// lagged (fabricated rows, not received ones).
inline constexpr char kHeldSamplesKey[] = "held_samples";
/// Sample period of a window in seconds, six decimals. The asynchronous
/// buffer derives a window's duration from it when the window has no usable
/// time stamps.
inline constexpr char kSampleTimeKey[] = "sample_time_s";

}  // namespace vantrel::control::window
