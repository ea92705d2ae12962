#pragma once

#include <chrono>
#include <optional>

namespace vantrel::control::window {

/// How long a call of the window buffers may wait, measured on the steady
/// clock from the moment of the call; empty waits without limit. A time-out
/// so long that the deadline would not fit the steady clock waits like none.
using WindowTimeout = std::optional<std::chrono::nanoseconds>;

/// `timeout_s` seconds as nanoseconds, saturated at the longest nanosecond
/// duration (which the buffers wait like no time-out); +∞ saturates too.
/// Fractions of a nanosecond are dropped.
/// @throws std::invalid_argument "timeout_s must be a non-negative number of
///   seconds." for a negative value or NaN.
std::chrono::nanoseconds TimeoutFromSeconds(double timeout_s);

}  // namespace vantrel::control::window
